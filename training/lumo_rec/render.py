"""Synthetic text-line images that look like the strips the engine cuts out of a page,
and the engine's exact preprocessing of a strip into the recogniser's input tensor."""
import math

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from . import fonts as fontmod

HEIGHT = 32
MIN_W, MAX_W = 32, 512


def target_width(width, height):
    """Width of the recogniser input for a strip of width x height (engine rule)."""
    s = np.float32(32) * np.float32(width) / np.float32(height)
    t = int(s)
    w = int(math.ceil(t / 10.0)) * 10
    return min(max(w, MIN_W), MAX_W)


def preprocess(rgb):
    """RGB uint8 strip (H, W, 3) -> float32 (3, 32, w): planes B, G, R scaled to [0, 1]."""
    h, w = rgb.shape[:2]
    bgr = cv2.cvtColor(rgb, cv2.COLOR_BGR2RGB)  # swaps planes 0 and 2
    tw = target_width(w, h)
    # As the engine: strips over 1.5 times the height shrink by area (Lanczos drops thin strokes).
    img = cv2.resize(bgr, (tw, HEIGHT), interpolation=cv2.INTER_AREA if h > 1.5 * HEIGHT else cv2.INTER_LANCZOS4)
    return (img.astype(np.float32) * np.float32(1.0 / 255.0)).transpose(2, 0, 1).copy()


# How the engine's text detector frames a line, measured by training/measure_boxes.py (PP-OCRv4
# detector, 846 lines in the training fonts incl. bold/italic, 12-60 px, plain/paper/coloured/
# inverted pages; the ink box fits better than PIL's ascender/descender lines, sd 0.08-0.12 vs 0.12-0.15):
# margin between the detected box and the ink box, in font sizes, as a + b / size for the
# 10 %, 50 % and 90 % quantiles per side. Negative = the box cuts into the ink (tops of
# stacked diacritics, first/last letter).
DETECTOR_MARGINS = {
    # side: ((a, b) of q10, (a, b) of q50, (a, b) of q90)
    "top": ((-0.107, 2.36), (-0.019, 2.56), (0.040, 3.60)),
    "bottom": ((-0.092, 1.41), (-0.062, 3.56), (0.040, 4.16)),
    "left": ((-0.086, 2.01), (-0.042, 2.70), (0.041, 2.96)),
    "right": ((-0.088, 2.03), (-0.035, 2.73), (0.042, 3.27)),
}
DETECTOR_SHARE = 0.75   # crops that follow the detector model; the rest get wider margins
WIDE_MARGINS = (0.05, 0.6)  # of the ink height, per side, for the rest
MAX_CLIP = 0.2          # a side never cuts more than this many font sizes into the ink


def detector_margin(side, size, u):
    """Margin in pixels on one side for a line of font size `size` at quantile-ish position u
    (u ~ N(0, 1): 0 is the median, +-1.28 the 10 % / 90 % quantiles)."""
    (a10, b10), (a50, b50), (a90, b90) = DETECTOR_MARGINS[side]
    q10, q50, q90 = a10 + b10 / size, a50 + b50 / size, a90 + b90 / size
    frac = q50 + u / 1.2816 * ((q90 - q50) if u > 0 else (q50 - q10))
    return max(frac, -MAX_CLIP) * size


def crop_margins(size, ink_h, rng):
    """(left, right, top, bottom) margins in pixels around the ink box of a line."""
    if rng.random() < DETECTOR_SHARE:
        u = [max(-2.5, min(2.5, rng.gauss(0, 1))) for _ in range(4)]
        return tuple(detector_margin(s, size, v) for s, v in zip(("left", "right", "top", "bottom"), u))
    return tuple(rng.uniform(*WIDE_MARGINS) * ink_h for _ in range(4))


class FontPool:
    def __init__(self, entries):
        groups = {}
        for path, fam, sub in entries:
            groups.setdefault(fontmod.group_of(fam), []).append(path)
        self.groups = [sorted(v) for _, v in sorted(groups.items())]
        self._cache = {}

    def pick(self, rng):
        return rng.choice(rng.choice(self.groups))

    def get(self, path, size):
        key = (path, size)
        f = self._cache.get(key)
        if f is None:
            if len(self._cache) > 3000:
                self._cache.clear()
            f = self._cache[key] = ImageFont.truetype(path, size)
        return f


def _colors(rng):
    """(background rgb, text rgb, kind)."""
    r = rng.random()
    if r < 0.5:  # dark on light paper
        bg = np.array([rng.randint(200, 255)] * 3) - np.array([rng.randint(0, 25) for _ in range(3)])
        fg = np.array([rng.randint(0, 70)] * 3) + np.array([rng.randint(0, 30) for _ in range(3)])
    elif r < 0.75:  # dark or saturated text on a coloured background
        bg = np.array([rng.randint(120, 255) for _ in range(3)])
        lum = bg.mean()
        fg = np.array([rng.randint(0, int(max(lum - 90, 10))) for _ in range(3)])
    else:  # light text on dark or coloured background
        bg = np.array([rng.randint(0, 130) for _ in range(3)])
        fg = np.array([rng.randint(int(min(bg.mean() + 100, 245)), 255) for _ in range(3)])
    return np.clip(bg, 0, 255), np.clip(fg, 0, 255)


def _background(rng, h, w, bg):
    img = np.empty((h, w, 3), np.float32)
    img[:] = bg
    r = rng.random()
    if r < 0.2:  # gradient
        d = np.array([rng.uniform(-50, 50) for _ in range(3)], np.float32)
        ramp = np.linspace(0, 1, w if rng.random() < 0.6 else h, dtype=np.float32)
        if ramp.size == w:
            img += ramp[None, :, None] * d
        else:
            img += ramp[:, None, None] * d
    elif r < 0.35:  # paper texture
        n = np.random.default_rng(rng.getrandbits(32)).normal(0, rng.uniform(3, 12), (h // 4 + 1, w // 4 + 1, 1))
        img += cv2.resize(n.astype(np.float32), (w, h), interpolation=cv2.INTER_CUBIC)[:, :, None]
    return img


NEIGHBOUR_CHARS = "aeomnhtgpyđôưlkbqĐHÁ"


def render_line(text, font_path, fonts, rng, neighbour_chars=NEIGHBOUR_CHARS):
    """Renders one line; returns an RGB uint8 strip cut with a detector-like margin. Parts of
    neighbouring lines, when drawn, are made of `neighbour_chars`."""
    size = int(round(math.exp(rng.uniform(math.log(13), math.log(72)))))
    font = fonts.get(font_path, size)
    pad = size * 2
    x0, y0, x1, y1 = font.getbbox(text)
    tw, th = max(x1 - x0, 1), max(y1 - y0, 1)
    W, H = tw + 2 * pad, th + 2 * pad
    mask = Image.new("L", (W, H), 0)
    d = ImageDraw.Draw(mask)
    d.text((pad - x0, pad - y0), text, fill=255, font=font)
    # the ink box proper (font.getbbox is the glyph boxes' union, a little wider)
    ys, xs = np.nonzero(np.asarray(mask) > 100)
    ink = (xs.min(), ys.min(), xs.max() + 1, ys.max() + 1) if xs.size else (pad, pad, pad + tw, pad + th)
    line_gap = 0
    if rng.random() < 0.15:  # parts of neighbouring lines inside the margin
        other = font
        gap = int(size * rng.uniform(1.05, 1.5))
        filler = "".join(rng.choice(neighbour_chars) for _ in range(max(4, len(text))))
        if rng.random() < 0.5:
            d.text((pad - x0 + rng.randint(-size, size), pad - y0 - gap), filler, fill=255, font=other)
        if rng.random() < 0.5:
            d.text((pad - x0 + rng.randint(-size, size), pad - y0 + gap), filler, fill=255, font=other)
        line_gap = gap
    m = np.asarray(mask, np.float32) / 255.0
    if rng.random() < 0.15:  # condensed or expanded set
        fx = rng.uniform(0.8, 1.2)
        m = cv2.resize(m, (max(int(W * fx), 1), H), interpolation=cv2.INTER_AREA if fx < 1 else cv2.INTER_LINEAR)
        W = m.shape[1]
    # slight rotation, shear and perspective
    cx, cy = W / 2, H / 2
    ang = rng.gauss(0, 0.8) if rng.random() < 0.7 else 0.0
    shear = rng.uniform(-0.15, 0.15) if rng.random() < 0.15 else 0.0
    A = cv2.getRotationMatrix2D((cx, cy), ang, 1.0)
    A = np.vstack([A, [0, 0, 1]])
    S = np.array([[1, shear, -shear * cy], [0, 1, 0], [0, 0, 1]])
    M = A @ S
    if rng.random() < 0.2:
        src = np.float32([[0, 0], [W, 0], [W, H], [0, H]])
        j = th * 0.08
        dst = src + np.float32([[rng.uniform(-j, j), rng.uniform(-j, j)] for _ in range(4)])
        M = cv2.getPerspectiveTransform(src, dst) @ M
    m = cv2.warpPerspective(m, M, (W, H), flags=cv2.INTER_LINEAR, borderValue=0)
    # ink box of the line itself (neighbours excluded by the band around it)
    ix0, iy0, ix1, iy1 = ink
    corners = np.float32([[ix0, iy0], [ix1, iy0], [ix1, iy1], [ix0, iy1]])
    if W != tw + 2 * pad:
        corners[:, 0] *= W / (tw + 2 * pad)
    pc = cv2.perspectiveTransform(corners[None], M.astype(np.float64))[0]
    bx0, by0 = pc[:, 0].min(), pc[:, 1].min()
    bx1, by1 = pc[:, 0].max(), pc[:, 1].max()
    ml, mr, mt, mb = crop_margins(size, max(by1 - by0, size * 0.5), rng)
    if line_gap:
        mt, mb = min(mt, line_gap * 0.8), min(mb, line_gap * 0.8)
    cx0 = int(max(0, math.floor(bx0 - ml)))
    cx1 = int(min(W, math.ceil(bx1 + mr)))
    cy0 = int(max(0, math.floor(by0 - mt)))
    cy1 = int(min(H, math.ceil(by1 + mb)))
    # never less than half the ink height / a few pixels wide, whatever the margins
    if cy1 - cy0 < max(4, (by1 - by0) * 0.5):
        cy0, cy1 = int(max(0, math.floor(by0))), int(min(H, math.ceil(by1)))
    if cx1 - cx0 < max(4, (bx1 - bx0) * 0.5):
        cx0, cx1 = int(max(0, math.floor(bx0))), int(min(W, math.ceil(bx1)))
    m = m[cy0:cy1, cx0:cx1]
    h, w = m.shape
    bg, fg = _colors(rng)
    img = _background(rng, h, w, bg)
    alpha = m[:, :, None] * rng.uniform(0.75, 1.0)
    img = img * (1 - alpha) + fg.astype(np.float32) * alpha
    if rng.random() < 0.08:  # a rule or table border along an edge
        y = rng.choice([rng.randint(0, max(1, h // 8)), rng.randint(h - max(1, h // 8), h - 1)])
        img[y:y + max(1, h // 24)] = fg * rng.uniform(0.5, 1.0) + bg * 0.0
    # blur, low resolution, noise, compression
    if rng.random() < 0.35:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, 1.0) * max(1.0, h / 40))
    if rng.random() < 0.3 and h > 14:
        f = rng.uniform(0.35, 0.8)
        small = cv2.resize(img, (max(1, int(w * f)), max(1, int(h * f))), interpolation=cv2.INTER_AREA)
        img = cv2.resize(small, (w, h), interpolation=rng.choice([cv2.INTER_LINEAR, cv2.INTER_CUBIC, cv2.INTER_NEAREST]))
    if rng.random() < 0.4:
        img = img + np.random.default_rng(rng.getrandbits(32)).normal(0, rng.uniform(2, 14), img.shape)
    img = np.clip(img, 0, 255).astype(np.uint8)
    if rng.random() < 0.4:
        ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, rng.randint(25, 92)])
        img = cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
    return img


def paint_page(mask, style, rng):
    """Colours a text mask (2-D, 255 where the ink is) as a page for the detector:
    "white" (black on white), "plain" (near-black on near-white), "paper" (warm
    paper with grain), "colour" (dark ink on a light colour) or "inverted"
    (light ink on a dark colour). Returns an RGB uint8 image."""
    m = np.asarray(mask, np.float32)[:, :, None] / 255.0
    if style == "white":
        bg, fg = np.array([255, 255, 255]), np.array([0, 0, 0])
    elif style == "plain":
        bg, fg = np.full(3, rng.randint(235, 255)), np.full(3, rng.randint(0, 40))
    elif style == "paper":
        bg, fg = np.array([236, 230, 215]), np.array([40, 35, 30])
    elif style == "colour":
        bg, fg = np.array([rng.randint(150, 255) for _ in range(3)]), np.array([rng.randint(0, 60) for _ in range(3)])
    else:
        bg, fg = np.array([rng.randint(0, 70) for _ in range(3)]), np.array([rng.randint(200, 255) for _ in range(3)])
    img = np.ones(m.shape[:2] + (3,), np.float32) * bg
    if style == "paper":
        img += np.random.default_rng(rng.getrandbits(32)).normal(0, 6, img.shape)
    return np.clip(img * (1 - m) + fg * m, 0, 255).astype(np.uint8)
