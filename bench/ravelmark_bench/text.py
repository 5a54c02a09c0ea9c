"""Names and messages as text: one line, safe to show on a terminal, as
JSON holds them."""

import os


def one_line(text):
    return " ".join(str(text).split())


def shown(text):
    """A name as it is, for a terminal, a chart or a message: bytes that are
    not UTF-8 (which Python keeps as surrogates) become U+FFFD, and every
    character a terminal or a reader would act on rather than show (control
    characters, line and paragraph separators, bidirectional overrides) is
    written as Python writes it in a string's repr, so that a name can
    neither retitle a terminal nor forge a line. Showing a shown name again
    changes nothing."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    else:
        text = as_text(str(text))
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1]
                   for c in text)


def as_text(name):
    """A name as text, as JSON holds it (None stays None): bytes that are
    not UTF-8 (which Python keeps as surrogates) become U+FFFD, and so does
    a lone surrogate that stands for no byte (JSON's "\\ud800"), which no
    encoding can write; JSON itself escapes what a terminal would act on."""
    if name is None:
        return None
    if isinstance(name, bytes):
        return name.decode("utf-8", "replace")
    name = "".join("\ufffd" if "\ud800" <= c < "\udc80" or
                   "\udd00" <= c <= "\udfff" else c for c in name)
    return os.fsencode(name).decode("utf-8", "replace")


def times(count):
    return "once" if count == 1 else f"{count} times"
