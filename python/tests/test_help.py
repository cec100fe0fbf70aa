"""What help() shows of the module: every attribute says what it holds, and every
callable's signature is the one its call accepts.

The parameters a call accepts are the binding's own: pybind11 names them in the
TypeError of a call it cannot match, here one with a keyword nobody takes (it is
refused before any code of ours runs). A method that takes its keywords as
**kwargs and checks them itself is asked with a call instead.
"""

import enum
import inspect
import pydoc
import re

import pytest

import kivo_sdk as k

BOGUS = "__no_such_argument__"
P = inspect.Parameter


def module_classes():
    for name in k.__all__:
        obj = getattr(k, name)
        if isinstance(obj, type) and not issubclass(obj, (enum.Enum, BaseException)):
            yield obj


def split_top(text):
    """Splits a parameter list at the commas outside brackets and quotes."""
    parts, depth, quote, cur = [], 0, "", ""
    for ch in text:
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        cur += ch
    return [p for p in parts + [cur.strip()] if p]


def accepted(call):
    """(name, kind, default text or None) of each parameter the binding takes,
    from the TypeError of a call it cannot match."""
    with pytest.raises(TypeError) as refused:
        call(**{BOGUS: 1})
    found = re.findall(r"^\s+1\. [\w.]*\((.*)\)(?: -> .*)?$", str(refused.value), re.M)
    assert found and "    2. " not in str(refused.value), str(refused.value)
    params, kind = [], P.POSITIONAL_OR_KEYWORD
    for item in split_top(found[0]):
        if item == "*":
            kind = P.KEYWORD_ONLY
        elif item == "/":
            params = [(n, P.POSITIONAL_ONLY, d) for n, _, d in params]
        elif item.startswith("**"):
            params.append((item[2:].split(":")[0], P.VAR_KEYWORD, None))
        elif item.startswith("*"):
            params.append((item[1:].split(":")[0], P.VAR_POSITIONAL, None))
            kind = P.KEYWORD_ONLY
        else:
            head, _, default = item.partition(" = ")
            params.append((head.split(":")[0], kind, default or None))
    return params


def shown(sig):
    """The same facts of an `inspect` signature; a default shown as `...` is only
    said to exist."""
    return [(p.name, p.kind, None if p.default is P.empty
             else "..." if p.default is Ellipsis else repr(p.default))
            for p in sig.parameters.values()]


def same(shown_params, accepted_params):
    assert [(n, kd, d is None) for n, kd, d in shown_params] == \
        [(n, kd, d is None) for n, kd, d in accepted_params]
    for (name, _, says), (_, _, takes) in zip(shown_params, accepted_params):
        assert says in (takes, "..."), name


def receiver_first(params):
    """A method as its class shows it: the receiver comes first, positional-only."""
    (name, _, _), *rest = params
    return [(name, P.POSITIONAL_ONLY, None)] + rest


# Methods that take **kwargs and check them themselves: how to reach one, and a
# call of it with every keyword its signature names.
KEYWORD_PARSERS = {
    ("SdkManager", "connect"): lambda: k.SdkManager.instance().connect,
}


def callables():
    """(id, what the user holds, how the binding takes it, receiver) of every public
    callable: module functions, constructors, static, class and instance methods."""
    for name in k.__all__:
        obj = getattr(k, name)
        if inspect.isbuiltin(obj):
            yield pytest.param(obj, obj, None, id=name)
    for cls in module_classes():
        if "__init__" in cls.__dict__ and cls.__text_signature__ is not None:
            yield pytest.param(cls, cls, "self", id=f"{cls.__name__}()")
        for member, raw in cls.__dict__.items():
            if member.startswith("_") or isinstance(raw, property):
                continue
            held = getattr(cls, member)
            if isinstance(raw, staticmethod):
                yield pytest.param(held, held, None, id=f"{cls.__name__}.{member}")
            elif isinstance(raw, classmethod):
                yield pytest.param(held, held.__func__, "cls", id=f"{cls.__name__}.{member}")
            elif callable(held):
                yield pytest.param((cls, member), held, "self", id=f"{cls.__name__}.{member}")


def test_every_attribute_says_what_it_holds():
    missing = [f"{cls.__name__}.{name}" for cls in module_classes()
               for name, attr in vars(cls).items()
               if isinstance(attr, property) and not (attr.__doc__ or "").strip()]
    assert missing == []


def test_record_attributes_name_their_type_and_meaning():
    # The record classes' docstrings come from the record table's notes.
    assert " ".join(k.Pose.position.__doc__.split()).startswith(
        "list of 3 float (single precision). Position x, y, z in metres")
    assert "Thumb: cmc_rot, cmc_flex, cmc_abd, mcp, ip" in " ".join(
        k.FingerJointAngles.angles.__doc__.split())
    assert k.ImuData.angular_velocity.__doc__.startswith(
        "Vector3F64. Angular velocity (gyroscope), rad/s")


@pytest.mark.parametrize("held, raw, receiver", callables())
def test_signature_is_what_the_call_accepts(held, raw, receiver):
    if isinstance(held, type):  # a constructor: the class shows __init__ less self
        params = accepted(held)
        same(shown(inspect.signature(held)), params)
        return
    if isinstance(held, tuple):  # an instance method
        cls, member = held
        bound = cls.__dict__[member].__get__(object(), cls)
        params = accepted(raw)
        if params[-1][1] is P.VAR_KEYWORD and len(params) == 2:
            keyword_parser(cls, member, inspect.signature(bound))
            return
        same(shown(inspect.signature(raw)), receiver_first(params))
        same(shown(inspect.signature(bound)), params[1:])
        return
    params = accepted(raw)
    if receiver == "cls":  # a class method, as the class hands it out
        same(shown(inspect.signature(raw)), receiver_first(params))
        params = params[1:]
    same(shown(inspect.signature(held)), params)


def keyword_parser(cls, member, sig):
    """A method that checks its own keywords: it names the missing required one,
    and takes every keyword its signature shows (the unknown one is the fault)."""
    assert all(p.kind is P.KEYWORD_ONLY for p in sig.parameters.values()), sig
    method = KEYWORD_PARSERS[(cls.__name__, member)]()
    required = [p.name for p in sig.parameters.values() if p.default is P.empty]
    with pytest.raises(TypeError, match=f"missing required keyword argument '{required[0]}'"):
        method()
    every = {p.name: (None if p.default is P.empty else p.default) for p in sig.parameters.values()}
    with pytest.raises(TypeError, match=f"unexpected keyword argument '{BOGUS}'"):
        method(**every, **{BOGUS: 1})


def test_a_class_python_cannot_make_shows_no_constructor():
    with pytest.raises(TypeError):
        k.KivoDevice()
    with pytest.raises(ValueError):
        inspect.signature(k.KivoDevice)


def test_help_shows_the_class_method_and_a_bound_method_whole():
    # help() is built from inspect.signature: the retargeting session's class
    # method shows both of its arguments, a bound method its own.
    page = pydoc.render_doc(k.RetargetSession, renderer=pydoc.plaintext)
    assert "for_hand(hand_model, side)" in page
    assert "step(self, /, keypoints)" in page
    session = k.RetargetSession.for_hand(k.HandModel.KivoHand, k.Handedness.Left)
    assert str(inspect.signature(session.step)) == "(keypoints)"
    assert session.step.__text_signature__ == "($self, keypoints)"
