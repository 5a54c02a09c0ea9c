"""The black-box suite: the built program run as its users run it."""
