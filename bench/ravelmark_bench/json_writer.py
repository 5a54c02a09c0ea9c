"""The one JSON writer: every document the scripts write, as UTF-8 text,
no float a strict reader refuses."""

import json


def json_text(document):
    return json.dumps(document, indent=1, ensure_ascii=False,
                      allow_nan=False) + "\n"
