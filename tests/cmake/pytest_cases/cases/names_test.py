def test_in_a_module_named_after():
    pass
