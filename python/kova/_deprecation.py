"""Calls in the form of the previous release, accepted for one more release
with a DeprecationWarning: keywords under their old names, and settings
passed by position where they are now keyword-only."""
from __future__ import annotations

import functools
import warnings
from typing import Any, Callable, Mapping, Sequence, TypeVar, cast

F = TypeVar("F", bound=Callable[..., Any])


def old_calls(name: str, positional: int, old_order: Sequence[str] = (),
              renamed: Mapping[str, str] = {}) -> Callable[[F], F]:
    """Lets `name` (as the caller writes it, "kova.train") take the
    arguments of its previous form: up to len(old_order) positional
    arguments after its first `positional` ones, taken as the settings
    `old_order` names (by their new names), and the keywords of `renamed`
    (old name: new name). One DeprecationWarning per call says what to
    change."""
    def decorate(function: F) -> F:
        @functools.wraps(function)
        def accept(*args: Any, **kwargs: Any) -> Any:
            changes = []
            if len(args) > positional:
                kwargs, change = by_name(name, positional, args[positional:], old_order, kwargs)
                args = args[:positional]
                changes.append(change)
            for old, new in renamed.items():
                if old in kwargs:
                    if new in kwargs:
                        raise TypeError(f"{name}() got both {old} and {new}; {old} is the old "
                                        f"name of {new}")
                    changes.append(f"{old} is now called {new}")
                    kwargs[new] = kwargs.pop(old)
            if changes:
                # stacklevel 2: the caller of the public function.
                warnings.warn(f"{name}: {'; '.join(changes)}; the old form goes in the next "
                              "release", DeprecationWarning, stacklevel=2)
            return function(*args, **kwargs)

        return cast(F, accept)

    return decorate


def by_name(name: str, positional: int, extra: Sequence[Any], old_order: Sequence[str],
            kwargs: dict[str, Any]) -> tuple[dict[str, Any], str]:
    """The keywords of a call with the settings `extra` passed by position
    after the first `positional` arguments, as the previous form took them,
    and what the caller should change."""
    if len(extra) > len(old_order):
        raise TypeError(f"{name}() takes at most {positional + len(old_order)} positional "
                        f"arguments, got {positional + len(extra)}")
    names = old_order[:len(extra)]
    for key in names:
        if key in kwargs:
            raise TypeError(f"{name}() got multiple values for argument {key!r}")
    return {**kwargs, **dict(zip(names, extra))}, f"pass {', '.join(names)} by name"
