"""Samples the text of one synthetic line."""

from . import texts, vocab

_UNITS = ["", "", "", " kg", " g", " km", " m", " cm", " mm", " %", "%", " °C", "°", " lít", " ha", " m²", " MB", " GB", " tấn"]
_CURRENCY = ["₫", " ₫", " đ", " đồng", " VNĐ", " VND", " USD", "$", " triệu", " tỷ"]
_CODE_CH = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"
_PUNCT = [", ", ". ", ": ", "; ", " - ", " – ", "/", " (", ") ", "! ", "? ", "…", " “", "” ", " ‘", "’ "]
_PREFIX = ["Số", "Ngày", "Tổng", "Giá", "Mã số", "Điện thoại", "ĐT", "Tel", "Fax", "Email", "Địa chỉ",
           "Tháng", "Năm", "Trang", "Điều", "Khoản", "Mục", "STT", "Hóa đơn", "Thành tiền", "Số lượng"]


def _num(rng):
    r = rng.random()
    if r < 0.3:
        return str(rng.randint(0, 100))
    if r < 0.55:
        n = rng.randint(1000, 999_999_999)
        sep = rng.choice([".", ",", " "]) if rng.random() < 0.85 else ""
        return f"{n:,}".replace(",", sep)
    if r < 0.75:
        return f"{rng.uniform(0, 1000):.{rng.randint(1, 3)}f}".replace(".", rng.choice([",", "."]))
    return str(rng.randint(0, 10 ** rng.randint(1, 12)))


def _date(rng):
    d, m, y = rng.randint(1, 31), rng.randint(1, 12), rng.randint(1945, 2035)
    r = rng.random()
    if r < 0.35:
        return f"{d:02d}/{m:02d}/{y}"
    if r < 0.5:
        return f"{d}/{m}/{y}"
    if r < 0.6:
        return f"{d:02d}-{m:02d}-{y}"
    if r < 0.8:
        return f"ngày {d} tháng {m} năm {y}"
    if r < 0.9:
        return f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}" + (f":{rng.randint(0, 59):02d}" if rng.random() < 0.3 else "")
    return f"{y}-{m:02d}-{d:02d}"


def _price(rng):
    return _num(rng) + rng.choice(_CURRENCY)


def _code(rng):
    r = rng.random()
    if r < 0.3:
        return "".join(rng.choice(_CODE_CH) for _ in range(rng.randint(3, 12)))
    if r < 0.5:
        return f"0{rng.randint(100, 999)} {rng.randint(100, 999)} {rng.randint(100, 999)}"
    if r < 0.65:
        return f"{rng.randint(1, 999)}/{rng.randint(2000, 2030)}/{rng.choice(['QĐ', 'NĐ-CP', 'TT-BTC', 'QH', 'UBND', 'CV'])}"
    if r < 0.8:
        w = "".join(rng.choice("abcdefghiklmnopqrstuvxy") for _ in range(rng.randint(3, 10)))
        return rng.choice([f"{w}@{rng.choice(['gmail.com', 'vnn.vn', 'mail.vn', 'edu.vn'])}", f"www.{w}.vn", f"https://{w}.com.vn"])
    return f"{rng.randint(10, 99)}{rng.choice('ABCDEFGHK')}-{rng.randint(100, 999)}.{rng.randint(10, 99)}"


class TextSampler:
    def __init__(self, split, corpus=None, words=None, random_chars=0.06):
        """random_chars: share of lines made of random characters of the whole set (teaches
        rare letters and signs in any context; not document-like, so off for validation)."""
        self.random_chars = random_chars
        corpus = corpus or texts.load_corpus()
        words = words or texts.load_words()
        self.vi = corpus[split]["vi"]
        self.en = corpus[split]["en"]
        self.words = words[split]
        self.en_words = sorted({w for s in self.en for w in s.split() if w.isalpha() and len(w) > 1})

    def _chunk(self, rng, s, lo, hi):
        ws = s.split(" ")
        n = rng.randint(lo, hi)
        if len(s) <= n:
            return s
        out = []
        start = rng.randrange(len(ws))
        for w in ws[start:] + ws[:start]:
            if out and len(" ".join(out + [w])) > n:
                break
            out.append(w)
        return " ".join(out)

    def _words(self, rng, n):
        ws = [rng.choice(self.words) for _ in range(n)]
        r = rng.random()
        if r < 0.15:
            ws = [w.upper() for w in ws]
        elif r < 0.35:
            ws = [w[:1].upper() + w[1:] for w in ws]
        elif r < 0.5:
            ws[0] = ws[0][:1].upper() + ws[0][1:]
        out = ws[0]
        for w in ws[1:]:
            out += (rng.choice(_PUNCT).rstrip() + " " if rng.random() < 0.12 else " ") + w
        return out

    def _special(self, rng):
        return rng.choice([_num, _num, _date, _price, _price, _code])(rng)

    def sample(self, rng, max_len=64):
        r = rng.random() * (0.94 + self.random_chars)
        if r < 0.45:
            s = self._chunk(rng, rng.choice(self.vi), 1, rng.choice([12, 25, 40, 60]))
            if rng.random() < 0.1:
                s = s.upper()
        elif r < 0.65:
            s = self._words(rng, rng.randint(1, 9))
        elif r < 0.78:
            parts = [rng.choice(_PREFIX) + rng.choice([": ", " ", " số "]), self._special(rng)]
            if rng.random() < 0.4:
                parts += [rng.choice([" - ", ", ", " "]), self._chunk(rng, rng.choice(self.vi), 3, 25)]
            s = "".join(parts)
        elif r < 0.88:
            s = " ".join(self._special(rng) for _ in range(rng.randint(1, 3)))
        elif r < 0.94:
            s = " ".join(rng.choice(self.en_words) for _ in range(rng.randint(1, 6)))
            if rng.random() < 0.5:
                s = self._chunk(rng, rng.choice(self.en), 3, 40)
        else:  # random characters, so rare letters and signs are seen in every position
            pool = vocab.CHARS
            s = "".join(rng.choice(pool) for _ in range(rng.randint(1, 20)))
        s = vocab.normalize(s) or ""
        s = s.strip()[:max_len].strip()
        if not s:
            return self.sample(rng, max_len)
        return s
