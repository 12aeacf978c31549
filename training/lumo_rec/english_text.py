"""Texts of synthetic English lines: document prose, package summaries, command and code lines,
numbers, dates, prices, addresses, and all 95 printable ASCII characters in fair measure.

Prose comes from the plain-text documents under /usr/share/doc (`lumo_cls.english`, split by
package, the page benchmark's packages and every PDF left out) and from the one-line summaries
of the Debian archive's packages (`apt-cache dumpavail`, split by package name the same way,
the benchmark's packages left out)."""
import re
import string
import subprocess

from lumo_cls import english as docs

PRINTABLE = string.printable[:95]  # the 95 printable ASCII characters, space included
_WORD = re.compile(r"[A-Za-z][A-Za-z0-9_.+-]*")
_TLDS = ["com", "org", "net", "io", "de", "co.uk", "edu", "gov"]
_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
_DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
_CURRENCY = ["$", "USD ", "EUR ", "GBP ", "", "#"]
_CMDS = ["sudo apt-get install", "git clone", "make -j4", "./configure --prefix=/usr", "ls -la", "grep -rn",
         "python3 -m pip install", "cd", "rm -rf", "cp -a", "chmod 755", "export PATH=$HOME/bin:$PATH", "ssh",
         "curl -fsSL", "tar -xzf", "docker run --rm -it", "systemctl restart", "echo", "cat", "find . -name"]


def package_summaries(split):
    """One-line summaries of the archive's packages of one split (train or val)."""
    try:
        out = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    lines, pkg = [], ""
    for line in out.splitlines():
        if line.startswith("Package: "):
            pkg = line[9:].strip()
        elif line.startswith("Description: ") and not docs.EVAL_PACKAGES.search(pkg) and docs.split_of(pkg) == split:
            text = line[13:].strip()
            if text.isascii() and text.isprintable():
                lines.append(text)
    return sorted(set(lines))


class EnglishSampler:
    """sample(rng) -> one line of English text (1-100 characters)."""

    def __init__(self, split):
        self.docs = docs.load(split)
        self.summaries = package_summaries(split) or ["a package"]
        self.words = sorted({w for d in self.docs[::7] for line in d[::5] for w in _WORD.findall(line)
                             if 1 < len(w) < 20})

    def _prose(self, rng, n):
        text = docs.passage(self.docs, rng, n)[:n]
        cut = text.rfind(" ")
        if cut > n // 2 and rng.random() < 0.8:
            text = text[:cut]
        return text

    def _number(self, rng):
        r = rng.random()
        if r < 0.3:
            return str(rng.randint(0, 1000))
        if r < 0.5:
            return f"{rng.randint(1000, 99_999_999):,}"
        if r < 0.7:
            return f"{rng.uniform(0, 10_000):.{rng.randint(1, 3)}f}"
        if r < 0.8:
            return f"{rng.randint(0, 100)}%"
        if r < 0.9:
            return f"{rng.choice('+-')}{rng.uniform(0, 100):.2f}"
        return f"0x{rng.getrandbits(rng.choice([8, 16, 32])):x}"

    def _date(self, rng):
        y, m, d = rng.randint(1970, 2035), rng.randint(1, 12), rng.randint(1, 28)
        hh, mm, ss = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
        return rng.choice([f"{y}-{m:02d}-{d:02d}", f"{m}/{d}/{y}", f"{d:02d}.{m:02d}.{y}",
                           f"{_MONTHS[m - 1]} {d}, {y}", f"{_DAYS[d % 7]}, {d} {_MONTHS[m - 1]} {y} {hh:02d}:{mm:02d}:{ss:02d}",
                           f"{hh:02d}:{mm:02d}", f"{y}-{m:02d}-{d:02d}T{hh:02d}:{mm:02d}:{ss:02d}Z"])

    def _price(self, rng):
        return f"{rng.choice(_CURRENCY)}{rng.randint(0, 99_999):,}.{rng.randint(0, 99):02d}"

    def _address(self, rng):
        user = rng.choice(self.words).lower()
        host = rng.choice(self.words).lower().strip(".+-_") or "example"
        tld = rng.choice(_TLDS)
        return rng.choice([f"{user}@{host}.{tld}", f"<{user}.{rng.choice(self.words).lower()}@{host}.{tld}>",
                           f"https://{host}.{tld}/{user}", f"http://www.{host}.{tld}/{user}/{rng.randint(1, 999)}.html",
                           f"ftp://ftp.{host}.{tld}/pub/{user}/", f"/usr/share/{user}/{host}.conf",
                           f"~/.config/{user}/{host}rc", f"C:\\Users\\{user}\\{host}.txt"])

    def _command(self, rng):
        words = [rng.choice(self.words) for _ in range(rng.randint(1, 4))]
        r = rng.random()
        if r < 0.35:
            opts = " ".join(rng.choice([f"-{rng.choice(string.ascii_letters)}", f"--{w.lower()}",
                                        f"--{w.lower()}={rng.randint(0, 99)}", w]) for w in words)
            return f"{rng.choice(['$ ', '# ', '> ', ''])}{rng.choice(_CMDS)} {opts}"
        if r < 0.65:
            a, b = words[0], words[-1]
            return rng.choice([f"{a.lower()} = {b.lower()}({rng.randint(0, 9)}, \"{words[0]}\");",
                               f"if ({a} != NULL && {b}[{rng.randint(0, 9)}] >= 0) {{",
                               f"int {a.lower()}_{b.lower()}(const char *{a[:1].lower()}, size_t n);",
                               f"def {a.lower()}(self, {b.lower()}=None):", f"#include <{a.lower()}.h>",
                               f"{a.upper()}_{b.upper()} := ${{{a.upper()}}} | {b.lower()} & ~{rng.randint(0, 99)}",
                               f"'{a}': [{rng.randint(0, 9)}, {rng.randint(10, 99)}], \"{b}\": true,",
                               f"{a}->{b.lower()} += {rng.randint(0, 999)}; // {words[0]}",
                               f"return `{a.lower()}` ^ {b.lower()} | {a[:1]};"])
        return f"{rng.choice(words)}({', '.join(self._number(rng) for _ in range(rng.randint(1, 3)))})"

    def _random(self, rng, n):
        return "".join(rng.choice(PRINTABLE) for _ in range(n))

    def sample(self, rng):
        r = rng.random()
        n = rng.choice([6, 15, 30, 45, 60, 75, 90, 100])
        if r < 0.5:
            text = self._prose(rng, n)
        elif r < 0.6:
            text = rng.choice(self.summaries)
        elif r < 0.75:
            text = self._command(rng)
        elif r < 0.9:
            parts = [rng.choice([self._number, self._date, self._price, self._address])(rng)
                     for _ in range(rng.randint(1, 4))]
            if rng.random() < 0.6:
                parts.insert(rng.randrange(len(parts) + 1), self._prose(rng, rng.randint(5, 30)))
            text = rng.choice([" ", ", ", "; ", " - ", " | ", ": "]).join(parts)
        elif r < 0.96:
            text = self._random(rng, rng.randint(1, 30))
        else:
            text = " ".join(rng.choice(self.words) for _ in range(rng.randint(1, 8))).upper()
        text = " ".join(text.split())[:100].strip()
        return text or self._random(rng, 5).strip() or "a"


_DOUBLED = re.compile(r"([A-Za-z])\1")
_SYMBOL_PHRASES = ["• {p}", "{W} • {W}", "{p} — {q}", "{W}—{W}", "© {y} {W}", "{W}® {p}", "{n}°C", "{n}° {p}",
                   "{n} ± 0.{d}", "{n} × {m}", "{n} ÷ {m}", "§ {n}.{d} {p}", "¶ {n}", "{n}½ {p}", "¼ {p}", "{n}¾", "{n} µm", "{n} µs",
                   "€{n}.{d}{d}", "£{n}", "{p}… {q}", "“{p}” {q}", "{W}’s {q}", "‘{p}’"]


class DocumentSampler(EnglishSampler):
    """sample_styled(rng) -> (text, monospace): lines as typeset manuals and papers print them,
    besides the plain English lines: code and command lines with `_`, `--options`, `->`, `{}` and
    `[]`; upper-case identifiers; TeX-style quotes; dot leaders; words with doubled letters;
    typographic quotes and dashes and the signs of `vocab.DOCUMENT_SIGNS`."""

    def __init__(self, split):
        super().__init__(split)
        self.doubled = [w for w in self.words if _DOUBLED.search(w)] or ["little"]

    def _identifier(self, rng, upper=False):
        parts = [re.sub(r"[^a-z0-9]", "", rng.choice(self.words).lower()) or "x" for _ in range(rng.randint(1, 3))]
        name = rng.choice(["_", "_", "-"] if upper else ["_", "_", ""]).join(parts)
        return name.upper() if upper else name

    def _code(self, rng):
        a, b, c = (self._identifier(rng) for _ in range(3))
        return rng.choice([
            f"{a}->{b} = {c}[{rng.randint(0, 99)}];", f"size_t {a}_{b}(struct {c} *p);",
            f"$ {rng.choice(_CMDS)} --{a.replace('_', '-')} --{b.replace('_', '-')}={rng.randint(0, 999)}",
            f"{a} [--{b.replace('_', '-')}] [-{rng.choice(string.ascii_letters)}] {{{c}|{a}}}...",
            f"if ({a} == NULL || {b}->{c} != 0) {{", f"}} else {{ {a}({b}, &{c}); }}",
            f"{a} = {{'{b}': [{rng.randint(0, 9)}, {rng.randint(0, 9)}], '{c}': None}}",
            f"#define {a.upper()}_{b.upper()} {rng.randint(0, 4096)}", f"--{a.replace('_', '-')}, -{a[:1]}",
            f"{a}::{b}<{c}> {a}_{b};", f"for (i = 0; i < {a}_len; i++) {b}[i] += {c}[i];",
            f"-{rng.choice(string.ascii_letters)}, --{a.replace('_', '-')}[={b.upper()}]",
            f"{a} [OPTION]... [{b.upper()}]... -{rng.choice(string.ascii_letters)} {c.upper()}"])

    def _upper(self, rng):
        return " ".join(self._identifier(rng, upper=True) for _ in range(rng.randint(1, 4)))

    def _tex_quotes(self, rng):
        words = self._prose(rng, rng.randint(10, 40)).split() or ["quoted"]
        i = rng.randrange(len(words))
        j = min(len(words), i + rng.randint(1, 4))
        q = rng.choice([("``", "''"), ("`", "'")])
        return " ".join(words[:i] + [q[0] + " ".join(words[i:j]) + q[1]] + words[j:])

    def _leaders(self, rng):
        head = self._prose(rng, rng.randint(8, 40)).rstrip(".")
        number = rng.choice([f"{rng.randint(1, 12)}.{rng.randint(1, 9)} ", f"{rng.randint(1, 20)} ", ""])
        return f"{number}{head} {'.' * rng.randint(4, 40)} {rng.randint(1, 400)}"

    def _doubled(self, rng):
        words = [rng.choice(self.doubled) for _ in range(rng.randint(1, 6))]
        if rng.random() < 0.5:
            words.insert(rng.randrange(len(words) + 1), self._prose(rng, rng.randint(5, 30)))
        return " ".join(words)

    def _symbols(self, rng):
        """Prose with one to three phrases of the signs among its words, anywhere in the line
        (a sign learnt only where a template puts it, a bullet only at a line's start, is
        misread elsewhere)."""
        from .typeset import typographic
        words = self._prose(rng, rng.randint(5, 40)).split()
        for _ in range(rng.randint(1, 3)):
            phrase = rng.choice(_SYMBOL_PHRASES).format(
                p=self._prose(rng, rng.randint(5, 20)), q=self._prose(rng, rng.randint(5, 20)),
                W=rng.choice(self.words), y=rng.randint(1980, 2030), n=rng.randint(0, 999), m=rng.randint(1, 99),
                d=rng.randint(0, 9))
            words.insert(rng.randrange(len(words) + 1), phrase)
        return typographic(" ".join(words))

    def sample_styled(self, rng):
        text, mono = self._styled(rng)
        return " ".join(text.split())[:100].strip() or "a", mono

    def _styled(self, rng):
        r = rng.random()
        if r < 0.15:
            return self._code(rng), True
        if r < 0.22:
            return self._upper(rng), True
        if r < 0.28:
            return self._tex_quotes(rng), False
        if r < 0.33:
            return self._leaders(rng), False
        if r < 0.48:
            return self._doubled(rng), rng.random() < 0.2
        if r < 0.68:
            return self._symbols(rng), False
        if r < 0.75:
            from .typeset import typographic
            return typographic(self._prose(rng, rng.choice([30, 60, 90]))), False
        return self.sample(rng), rng.random() < 0.1
