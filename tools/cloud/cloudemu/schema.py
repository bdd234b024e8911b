"""The door station's default product schema: one description per DP.

It lists every DP the station reports or accepts, so that reports are not
refused for an unknown id. A test may give its own schema file instead.
"""


def _bool(dp, mode="rw"):
    return {"id": dp, "mode": mode, "type": "obj", "property": {"type": "bool"}}


def _value(dp, lo, hi, mode="rw"):
    return {"id": dp, "mode": mode, "type": "obj",
            "property": {"type": "value", "min": lo, "max": hi, "scale": 0, "step": 1}}


def _enum(dp, texts, mode="rw"):
    return {"id": dp, "mode": mode, "type": "obj", "property": {"type": "enum", "range": list(texts)}}


def _string(dp, maxlen=255, mode="rw"):
    return {"id": dp, "mode": mode, "type": "obj", "property": {"type": "string", "maxlen": maxlen}}


def _raw(dp, mode="ro"):
    return {"id": dp, "mode": mode, "type": "raw"}


def _digits(n):
    return [str(i) for i in range(n)]


DEFAULT_SCHEMA = (
    [_bool(dp) for dp in (101, 103, 104, 105, 107, 111, 112, 116, 132, 134, 138, 148, 150, 161, 168, 170,
                          174, 232, 241, 242)]
    + [_enum(106, _digits(3)), _enum(108, _digits(4)), _enum(119, _digits(8)), _enum(151, _digits(2)),
       _enum(175, _digits(2)), _enum(176, _digits(2)), _enum(179, _digits(1), "ro"), _enum(190, _digits(10)),
       _enum(199, _digits(10)), _enum(146, _digits(3), "ro"), _enum(239, _digits(2), "ro"),
       _enum(240, _digits(2), "ro")]
    + [_value(110, 0, 10, "ro"), _value(117, 0, 100, "ro"), _value(145, 0, 100, "ro"), _value(147, 0, 1000000)]
    + [_string(109, 255, "ro"), _string(136, 255, "ro"), _string(169), _string(177), _string(178), _string(231)]
    + [_raw(115), _raw(154), _raw(185)]
)
