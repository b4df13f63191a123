"""What a request brings, parsed with bounds: ids in the path, query values, lists of
clip ids and JSON bodies. Anything out of bounds is refused with a 4xx, never passed on."""

import asyncio
import json

from aiohttp import web

from ..context import Refused

MAX_ID = 2**63 - 1  # SQLite's largest row id
MAX_IDS = 10000
MAX_QUERY_VALUE = 4096
MAX_JSON_BODY = 1024 * 1024
MAX_JSON_DEPTH = 32
BODY_TIMEOUT = 30.0  # seconds for the whole body of a change to arrive


def path_id(request, name, missing="There is no such record."):
    """A row id from the route: digits only (the route says so), at most SQLite's
    largest; a larger number names nothing."""
    text = request.match_info[name]
    if len(text) > 19 or int(text) > MAX_ID or int(text) == 0:
        raise Refused(404, missing)
    return int(text)


def check_text(value, what):
    """`value` must be text that can be stored and searched: valid Unicode (no lone
    surrogates) and no NUL character."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused(400, f"{what} is not valid Unicode text.") from None
    if "\0" in value:
        raise Refused(400, f"{what} holds a NUL character.")
    return value


def query(request):
    """The first value of each query key, each checked as text."""
    out = {}
    for key, value in request.query.items():
        if key in out:
            continue
        check_text(key, "A query key")
        if len(value) > MAX_QUERY_VALUE:
            raise Refused(400, f"The query value of {key} is too long.")
        out[key] = check_text(value, f"The query value of {key}")
    return out


def id_list(values):
    """Clip ids given as a list of numbers or as text "1,2,3"."""
    if isinstance(values, str):
        values = [v.strip() for v in values.split(",") if v.strip()]
    if not isinstance(values, list) or len(values) > MAX_IDS:
        raise Refused(400, f"Clip ids are a list of at most {MAX_IDS} numbers.")
    out = []
    for v in values:
        if isinstance(v, str) and v.isascii() and v.isdigit() and len(v) <= 19:
            v = int(v)
        if not isinstance(v, int) or isinstance(v, bool) or not 0 < v <= MAX_ID:
            raise Refused(400, "Clip ids are a list of numbers.")
        out.append(v)
    return out


async def json_body(request):
    """The request's JSON object: at most MAX_JSON_BODY bytes arriving within
    BODY_TIMEOUT, nested at most MAX_JSON_DEPTH deep, every text valid Unicode."""
    if request.content_length is not None and request.content_length > MAX_JSON_BODY:
        raise Refused(413, "The request is too large.")
    try:
        raw = await asyncio.wait_for(request.read(), BODY_TIMEOUT)
    except asyncio.TimeoutError:
        raise Refused(408, "The request body did not arrive in time.") from None
    except web.HTTPRequestEntityTooLarge:
        raise Refused(413, "The request is too large.") from None
    if not raw.strip():
        return {}
    try:
        body = json.loads(raw)
    except RecursionError:
        raise Refused(400, "The request is nested too deeply.") from None
    except (ValueError, UnicodeDecodeError):
        raise Refused(400, "The request is not valid JSON.") from None
    if not isinstance(body, dict):
        raise Refused(400, "The request is a JSON object.")
    check_json(body)
    return body


def check_json(value):
    """Walks a parsed body without recursion: depth bounded, every key and text valid."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if depth > MAX_JSON_DEPTH:
            raise Refused(400, "The request is nested too deeply.")
        if isinstance(item, dict):
            for key, child in item.items():
                check_text(key, "A key of the request")
                stack.append((child, depth + 1))
        elif isinstance(item, list):
            stack.extend((child, depth + 1) for child in item)
        elif isinstance(item, str):
            check_text(item, "A text of the request")
