"""A first look at skorvin: import it and show the built-in prediction table."""
import skorvin

table = skorvin.predict_df
print("predict_df:", table.shape[0], "rows,", table.shape[1], "columns")
print(table.head())
