"""Optional dependencies, in one place.

scikit-learn (1.6 or newer) is optional. When it is installed, the estimators
derive from its ``BaseEstimator`` and ``TransformerMixin`` and so are real
scikit-learn estimators (``clone``, pipelines, grid search, ``set_output``).
Without it they derive from the small stand-ins below, which give
``get_params``, ``set_params`` and a readable ``repr`` and nothing else, so
``import korrin`` works with NumPy and SciPy alone.

pandas and tqdm are never imported here: pandas objects are recognised
through ``sys.modules`` (an object can only be a DataFrame if pandas is
already imported), and tqdm is imported by the progress bar only when one is
asked for.
"""

from __future__ import annotations

import inspect
import sys
from typing import TYPE_CHECKING, Any, Self


class PlainEstimator:
    """The parameter protocol of a scikit-learn estimator, without scikit-learn.

    Parameters are the keyword arguments of ``__init__``, stored under their
    own names; ``get_params`` reads them back and ``set_params`` replaces them.
    """

    @classmethod
    def _get_param_names(cls) -> list[str]:
        signature = inspect.signature(cls.__init__)
        return sorted(
            p.name
            for p in signature.parameters.values()
            if p.name != "self" and p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)
        )

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """Get the parameters of this estimator.

        Parameters
        ----------
        deep : bool, default=True
            Unused: korrin's estimators hold no nested estimators.

        Returns
        -------
        params : dict
            Parameter names mapped to their values.
        """
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params: Any) -> Self:
        """Set the parameters of this estimator.

        Parameters
        ----------
        **params : dict
            Estimator parameters.

        Returns
        -------
        self : estimator instance
            This estimator.

        Raises
        ------
        ValueError
            If a name is not a parameter of the estimator.
        """
        valid = self._get_param_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(
                    f"Invalid parameter {name!r} for estimator {self!r}. "
                    f"Valid parameters are: {valid!r}."
                )
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        defaults = {
            p.name: p.default for p in inspect.signature(type(self).__init__).parameters.values()
        }
        changed = [
            f"{name}={value!r}"
            for name, value in self.get_params().items()
            if not _same_default(value, defaults.get(name, inspect.Parameter.empty))
        ]
        return f"{type(self).__name__}({', '.join(changed)})"

    def __getstate__(self) -> dict[str, Any]:
        return dict(self.__dict__)

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)

    def __sklearn_tags__(self) -> Any:
        raise AttributeError("estimator tags need scikit-learn")


def _same_default(value: object, default: object) -> bool:
    if value is default:
        return True
    try:
        return type(value) is type(default) and bool(value == default)
    except Exception:
        return False


class PlainTransformerMixin:
    """Stand-in for scikit-learn's ``TransformerMixin`` (accepts its class keywords)."""

    def __init_subclass__(cls, **kwargs: Any) -> None:
        kwargs.pop("auto_wrap_output_keys", None)
        super().__init_subclass__(**kwargs)


class PlainNotFittedError(ValueError, AttributeError):
    """Raised when an estimator is used before it is fitted."""


if TYPE_CHECKING:
    EstimatorBase = PlainEstimator
    TransformerBase = PlainTransformerMixin
    NotFittedError = PlainNotFittedError
    SKLEARN_INSTALLED: bool
else:
    try:
        from sklearn.base import BaseEstimator as EstimatorBase
        from sklearn.base import TransformerMixin as TransformerBase
        from sklearn.exceptions import NotFittedError
        from sklearn.utils import Tags as _Tags  # noqa: F401  (scikit-learn >= 1.6)
    except ImportError:
        SKLEARN_INSTALLED = False
        EstimatorBase = PlainEstimator
        TransformerBase = PlainTransformerMixin
        NotFittedError = PlainNotFittedError
    else:
        SKLEARN_INSTALLED = True


def sklearn_sparse_interface() -> str:
    """Return ``"spmatrix"`` or ``"sparray"``: the sparse type scikit-learn is set to return.

    scikit-learn 1.9 added the ``sparse_interface`` setting; before it (and
    without scikit-learn) its vectorizers return ``spmatrix`` objects.
    """
    if not SKLEARN_INSTALLED:
        return "spmatrix"
    import sklearn  # type: ignore[import-untyped, unused-ignore]

    interface = sklearn.get_config().get("sparse_interface", "spmatrix")
    return "sparray" if interface == "sparray" else "spmatrix"


def pandas_dataframe_type() -> type | None:
    """Return ``pandas.DataFrame`` if pandas is already imported, else None."""
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return None
    frame = getattr(pandas, "DataFrame", None)
    return frame if isinstance(frame, type) else None
