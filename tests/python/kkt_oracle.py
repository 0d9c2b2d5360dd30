"""An independent optimality check for the solvers' outcomes.

The problem is convex: maximise bᵀc subject to the sum constraint(s), 0 <= c <= caps and
cᵀGc <= k. A point is optimal exactly when it is feasible and the KKT conditions hold with
G formed explicitly: multipliers μ (one per sum constraint) and λ >= 0 such that the reduced
value r_j = b_j - μ_sex(j) - 2λ (Gc)_j is zero for members strictly between their bounds, at
most zero at the lower bound and at least zero at the cap, with λ = 0 unless cᵀGc = k.
"""

import numpy as np


def kinship(z, s, ridge):
    return z @ z.T / s + ridge * np.eye(z.shape[0])


def check_optimal(result, G, b, k, male=None, caps=None, tol=1e-9, slack=1e-7):
    """Asserts that a "Solved" outcome is feasible and satisfies the KKT conditions. Returns
    the number of members strictly between their bounds (the equations that fix the
    multipliers), so that a caller can insist the check was not vacuous."""
    b = np.asarray(b, dtype=float)
    n = len(b)
    assert result["status"] == "Solved"
    c = np.array(result["c"])
    support = result["support"]
    assert len(c) == n
    assert support == sorted(set(support))
    outside = np.setdiff1d(np.arange(n), support)
    assert np.all(c[outside] == 0.0)

    if male is None:
        groups = [np.ones(n, dtype=bool)]
        targets = [1.0]
    else:
        male = np.asarray(male, dtype=bool)
        groups = [male, ~male]
        targets = [0.5, 0.5]
    for group, target in zip(groups, targets):
        assert abs(c[group].sum() - target) <= 1e-9
    upper = np.full(n, np.inf) if caps is None else np.asarray(caps, dtype=float)
    assert np.all(c >= -tol)
    assert np.all(c <= upper + tol)

    g = G @ c
    quad = c @ g
    assert np.isclose(result["gain"], b @ c, rtol=1e-12, atol=1e-12)
    assert np.isclose(result["quad"], quad, rtol=1e-9, atol=1e-12)
    # The closed forms solve with G restricted to the support, whose conditioning sets how far
    # rounding may carry cᵀGc past k.
    assert quad <= k * (1 + 1e-8)
    quadratic_active = quad >= k * (1 - 1e-8)

    at_cap = c >= upper - 1e-12
    free = np.zeros(n, dtype=bool)
    free[support] = True
    free &= ~at_cap & (c > tol)
    columns = [group.astype(float) for group in groups]
    if quadratic_active:
        columns.append(2.0 * g)
    design = np.column_stack(columns)[free]
    multipliers, *_ = np.linalg.lstsq(design, b[free], rcond=None)
    mu = multipliers[: len(groups)]
    lam = multipliers[len(groups)] if quadratic_active else 0.0
    assert lam >= -slack

    sex_mu = np.zeros(n)
    for group, value in zip(groups, mu):
        sex_mu[group] = value
    reduced = b - sex_mu - 2.0 * lam * g
    scale = max(1.0, np.abs(b).max())
    assert np.all(np.abs(reduced[free]) <= slack * scale)
    assert np.all(reduced[outside] <= slack * scale)
    assert np.all(reduced[at_cap] >= -slack * scale)
    return int(free.sum())
