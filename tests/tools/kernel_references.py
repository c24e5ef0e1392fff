#!/usr/bin/env python3
"""Writes tests/data/functions/kernel_references.tsv: reference values of the numeric
kernels, computed with mpmath at 50 digits from the definitions (never from another
engine's code). Each line is

    kernel <TAB> arguments <TAB> expected

where the arguments are fields separated by ";" (a number, or a list of numbers separated
by ",") and the expected value is a number, or "re,im" for a complex result. Every number
is written with 17 significant digits, so that the double it names is exact.

Run it from a virtual environment with mpmath installed:
    python3 tests/tools/kernel_references.py [output.tsv]
"""

import sys
from fractions import Fraction
from pathlib import Path

import mpmath as mp

mp.mp.dps = 50

OUT = Path(__file__).resolve().parents[1] / "data" / "functions" / "kernel_references.tsv"

lines = []


def text(x):
    return repr(float(x))


def field(a):
    if isinstance(a, (list, tuple)):
        return ",".join(text(v) for v in a)
    return text(a)


def add(kernel, args, expected):
    if isinstance(expected, mp.mpc):
        out = text(expected.real) + "," + text(expected.imag)
    else:
        out = text(expected)
    lines.append(f"{kernel}\t{';'.join(field(a) for a in args)}\t{out}")


def rational(q):
    """An exact rational as an mpf (older mpmath takes no Fraction)."""
    q = Fraction(q)
    return mp.mpf(q.numerator) / q.denominator


def exact(x):
    return rational(float(x))


# --- chi-squared -------------------------------------------------------------------------


def chisq_lower(x, k):
    return mp.gammainc(mp.mpf(k) / 2, 0, exact(x) / 2, regularized=True)


def chisq_upper(x, k):
    return mp.gammainc(mp.mpf(k) / 2, exact(x) / 2, mp.inf, regularized=True)


def chisq_density(x, k):
    x, h = exact(x), mp.mpf(k) / 2
    return x ** (h - 1) * mp.exp(-x / 2) / (2**h * mp.gamma(h))


def solve(f, target, guess):
    # Newton's method on log x from a double guess, at the working precision.
    x = mp.mpf(guess)
    return mp.findroot(lambda v: f(v) - target, x, tol=mp.mpf(10) ** -40)


for x, k in [(0.5, 1), (1, 1), (2.5, 2), (3, 3), (7.25, 4), (10, 10), (0.01, 5), (40, 7),
             (150, 120), (1e-3, 2), (60, 3)]:
    add("chisq_density", [x, k], chisq_density(x, k))
    add("chisq_lower", [x, k], chisq_lower(x, k))
    add("chisq_upper", [x, k], chisq_upper(x, k))

for p, k in [(0.05, 1), (0.5, 2), (0.95, 3), (0.999, 10), (1e-6, 4), (0.25, 120), (0.9999999, 2),
             (0.3, 7)]:
    from scipy.stats import chi2

    lo = solve(lambda v: mp.gammainc(mp.mpf(k) / 2, 0, v / 2, regularized=True), exact(p),
               chi2.ppf(p, k))
    hi = solve(lambda v: mp.gammainc(mp.mpf(k) / 2, v / 2, mp.inf, regularized=True), exact(p),
               chi2.isf(p, k))
    add("chisq_inverse_lower", [p, k], lo)
    add("chisq_inverse_upper", [p, k], hi)


def chisq_test(observed, expected, rows, columns):
    stat = sum((exact(o) - exact(e)) ** 2 / exact(e) for o, e in zip(observed, expected))
    if rows == 1:
        df = columns - 1
    elif columns == 1:
        df = rows - 1
    else:
        df = (rows - 1) * (columns - 1)
    return mp.gammainc(mp.mpf(df) / 2, stat / 2, mp.inf, regularized=True)


for observed, expected, rows, columns in [
    ([58, 11, 10, 35, 25, 23], [45.35, 17.56, 16.09, 47.65, 18.44, 16.91], 3, 2),
    ([10, 20, 30, 40], [25, 25, 25, 25], 1, 4),
    ([12, 18, 25], [15, 20, 20], 3, 1),
    ([5, 7, 9, 11, 13, 15], [6, 6, 10, 10, 14, 14], 2, 3),
]:
    add("chisq_test", [observed, expected, rows, columns],
        chisq_test(observed, expected, rows, columns))

# --- Weibull, Fisher, confidence ---------------------------------------------------------

for x, a, b in [(105, 20, 100), (0.5, 1, 2), (2, 0.5, 3), (1e-3, 3, 1.5), (7, 2.5, 4)]:
    xe, ae, be = exact(x), exact(a), exact(b)
    add("weibull_cdf", [x, a, b], -mp.expm1(-(xe / be) ** ae))
    add("weibull_density", [x, a, b],
        ae / be ** ae * xe ** (ae - 1) * mp.exp(-(xe / be) ** ae))

for x in [0.75, -0.3, 1e-8, 0.999999, -0.5]:
    add("fisher", [x], mp.atanh(exact(x)))
for y in [0.972955, -2, 1e-9, 5, 0.25]:
    add("fisher_inverse", [y], mp.tanh(exact(y)))


def t_two_tailed_quantile(alpha, nu):
    # I_y(nu/2, 1/2) = alpha with y = nu / (nu + t^2).
    a, half = mp.mpf(nu) / 2, mp.mpf(1) / 2
    from scipy.stats import t as student

    t0 = student.isf(alpha / 2, nu)
    y0 = nu / (nu + t0 * t0)
    y = mp.findroot(lambda v: mp.betainc(a, half, 0, v, regularized=True) - exact(alpha), y0,
                    tol=mp.mpf(10) ** -40)
    return mp.sqrt(nu * (1 - y) / y)


for alpha, sd, n in [(0.05, 2.5, 50), (0.01, 1, 10), (0.5, 3.25, 2), (1e-4, 0.75, 1000),
                     (0.2, 10, 7)]:
    z = mp.sqrt(2) * mp.erfinv(1 - exact(alpha))
    add("confidence_normal", [alpha, sd, n], z * exact(sd) / mp.sqrt(n))
    t = t_two_tailed_quantile(alpha, n - 1)
    add("confidence_t", [alpha, sd, n], t * exact(sd) / mp.sqrt(n))

# --- descriptive statistics --------------------------------------------------------------


def moments(values):
    xs = [Fraction(float(v)) for v in values]
    n = len(xs)
    mean = sum(xs) / n
    d = [x - mean for x in xs]
    m2 = sum(v * v for v in d)
    m3 = sum(v**3 for v in d)
    m4 = sum(v**4 for v in d)
    return n, rational(m2), rational(m3), rational(m4)


samples = [
    [3, 4, 5, 2, 3, 4, 5, 6, 4, 7],
    [1.5, 2.25, 9.75, 0.5, 3, 3, 14.125],
    [-2, 10, 7.5, 1e3, 3.25],
    [0.1, 0.2, 0.3, 0.7],
]
for values in samples:
    n, m2, m3, m4 = moments(values)
    s = mp.sqrt(m2 / (n - 1))
    add("skew_sample", [values], mp.mpf(n) / ((n - 1) * (n - 2)) * m3 / s**3)
    sigma = mp.sqrt(m2 / n)
    add("skew_population", [values], m3 / n / sigma**3)
    v = m2 / (n - 1)
    add("kurtosis", [values],
        mp.mpf(n * (n + 1)) / ((n - 1) * (n - 2) * (n - 3)) * m4 / v**2 -
        mp.mpf(3 * (n - 1) ** 2) / ((n - 2) * (n - 3)))


def trimmed(values, fraction):
    xs = sorted(Fraction(float(v)) for v in values)
    k = int(Fraction(len(xs)) * Fraction(float(fraction)) / 2)
    kept = xs[k:len(xs) - k]
    return rational(sum(kept) / len(kept))


for values, fraction in [([4, 5, 6, 7, 2, 3, 4, 5, 1, 2, 3], 0.2), ([1.5, 2.25, 9.75, 0.5], 0),
                         ([10, 1, 100, 2, 3], 0.5), ([3, 1, 2], 0.99)]:
    add("trimmed_mean", [values, fraction], trimmed(values, fraction))

for ys, xs in [([2, 3, 9, 1, 8, 7, 5], [6, 5, 11, 7, 5, 4, 4]),
               ([1.25, 2.5, 3.25, 4.75], [1, 2, 3, 4.5]),
               ([10, -4, 7, 3, 0.5], [0.1, 0.2, 0.35, 0.4, 0.55])]:
    X = [Fraction(float(v)) for v in xs]
    Y = [Fraction(float(v)) for v in ys]
    n = len(X)
    mx, my = sum(X) / n, sum(Y) / n
    sxx = sum((x - mx) ** 2 for x in X)
    syy = sum((y - my) ** 2 for y in Y)
    sxy = sum((x - mx) * (y - my) for x, y in zip(X, Y))
    add("regression_standard_error", [ys, xs], mp.sqrt(rational(syy - sxy * sxy / sxx) / (n - 2)))

# --- financial schedules -----------------------------------------------------------------


def amortization(rate, nper, pv, kind):
    """(interest, principal) of each payment, by walking the loan period by period."""
    r, n, p = exact(rate), int(nper), exact(pv)
    growth = (1 + r) ** n
    pmt = -(growth * p) * r / ((growth - 1) * (1 + r * kind))
    owed = p
    parts = []
    for k in range(1, n + 1):
        if kind == 1:
            interest = mp.mpf(0) if k == 1 else parts_interest
            owed += pmt
            parts_interest = -owed * r
            owed += owed * r
            parts.append((interest, pmt - interest))
        else:
            interest = -owed * r
            owed = owed * (1 + r) + pmt
            parts.append((interest, pmt - interest))
    return parts


for rate, nper, pv, start, end, kind in [(0.09 / 12, 360, 125000, 13, 24, 0),
                                         (0.09 / 12, 360, 125000, 1, 1, 0),
                                         (0.05, 10, 1000, 1, 10, 1), (0.05, 10, 1000, 3, 7, 1),
                                         (0.0125, 48, 30000, 12, 48, 0),
                                         (0.0125, 48, 30000, 1, 6, 1)]:
    parts = amortization(rate, nper, pv, kind)[start - 1:end]
    add("cumulative_interest", [rate, nper, pv, start, end, kind], sum(i for i, _ in parts))
    add("cumulative_principal", [rate, nper, pv, start, end, kind], sum(p for _, p in parts))


def declining_balance(cost, salvage, life, start, end, factor, no_switch):
    """Depreciation over [start, end] of the declining-balance schedule, a fraction of a
    period taking that fraction of the period's charge."""
    cost, salvage, life, factor = exact(cost), exact(salvage), exact(life), exact(factor)
    start, end = exact(start), exact(end)
    book, charges, line_mode = cost, [], False
    k = 1
    while k <= mp.ceil(end):
        left = max(book - salvage, 0)
        charge = min(book * factor / life, left)
        if not no_switch:
            line = left / max(life - (k - 1), 1)
            if line_mode or line > charge:
                line_mode, charge = True, min(line, left)
        charges.append(charge)
        book -= charge
        k += 1

    def accumulated(t):
        whole = int(mp.floor(t))
        total = sum(charges[:whole], mp.mpf(0))
        if t > whole:
            total += (t - whole) * charges[whole]
        return total

    return accumulated(end) - accumulated(start)


for args in [(2400, 300, 3650, 0, 1, 2, False), (2400, 300, 120, 0, 1, 2, False),
             (2400, 300, 10, 0, 1, 2, False), (2400, 300, 120, 6, 18, 2, False),
             (2400, 300, 120, 6, 18, 1.5, False), (2400, 300, 10, 0, 0.875, 1.5, False),
             (10000, 1000, 5, 0, 5, 2, False), (10000, 1000, 5, 0, 5, 2, True),
             (10000, 1000, 5, 2.5, 4.25, 3, False), (5000, 0, 7, 3, 7, 1.25, True)]:
    cost, salvage, life, start, end, factor, no_switch = args
    add("variable_declining_balance", [cost, salvage, life, start, end, factor, int(no_switch)],
        declining_balance(*args))

# --- complex functions -------------------------------------------------------------------

complex_arguments = [(3, 4), (-1.5, 0.25), (0.5, -2), (2, 0), (0, 1.75), (-7.25, -3.5), (1e-3, 25)]
complex_functions = {
    "complex_sin": mp.sin, "complex_cos": mp.cos, "complex_tan": mp.tan, "complex_cot": mp.cot,
    "complex_sec": mp.sec, "complex_csc": mp.csc, "complex_sinh": mp.sinh,
    "complex_cosh": mp.cosh, "complex_sech": mp.sech, "complex_csch": mp.csch,
    "complex_log10": lambda z: mp.log(z) / mp.log(10), "complex_log2": lambda z: mp.log(z) / mp.log(2),
}
for name, f in complex_functions.items():
    for re, im in complex_arguments:
        add(name, [re, im], mp.mpc(f(mp.mpc(exact(re), exact(im)))))

if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    out.write_text("# kernel\targuments\texpected (written by tests/tools/kernel_references.py)\n" +
                   "\n".join(lines) + "\n")
