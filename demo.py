"""skorvin at work: features for a small training and test log.

Users 5720, 26393 and 80 are in the built-in prediction table; 10001 and
10002 are not, so their override column stays empty (NaN).
"""
import pandas as pd

import skorvin

train = pd.DataFrame(
    {
        "用户标识": [5720, 5720, 26393, 10001, 10001, 80],
        "星期几-行为类型": ["5-6", "1-2", "5-6", "5-6", "3-4", "1-2"],
        "商品类别": ["书籍", "家电", "书籍", "食品", "食品", "家电"],
    }
)
test = pd.DataFrame(
    {
        "用户标识": [26393, 10002, 80],
        "星期几-行为类型": ["1-2", "5-6", "5-6"],
        "商品类别": ["家电", "书籍", "书籍"],
    }
)

pd.set_option("display.width", 200)
pd.set_option("display.max_columns", 20)
pd.set_option("display.unicode.east_asian_width", True)

print("Built-in prediction table:", skorvin.predict_df.shape[0], "users")
print()
print("Weekday-behaviour features; the 5-6 counts are replaced by predictions:")
print(skorvin.FE_skorvin(train, test, ["用户标识"], "星期几-行为类型"))
print()
print("Category features (counts, no override):")
print(skorvin.FE_skorvin(train, test, ["用户标识"], "商品类别"))
