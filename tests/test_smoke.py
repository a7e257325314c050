def test_import_gives_the_table(skorvin):
    assert skorvin.predict_df.shape == (2200, 2)
    assert list(skorvin.predict_df.columns) == ["用户标识", "predict"]
