"""The benchmark scripts' suite."""
