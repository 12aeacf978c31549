"""The page benchmark's scoring: edit distance, normalisation, and which found box counts
for which truth line."""
import pytest

from scoring import edit_distance, line_readings, normalize


@pytest.mark.parametrize("a, b, distance", [
    ("", "", 0),
    ("", "abc", 3),
    ("abc", "abc", 0),
    ("kitten", "sitting", 3),
    ("sitting", "kitten", 3),
    ("ạnh", "anh", 1),          # a letter with its tone mark is one character
    ("abcdef", "azcdxf", 2),
    ("ab", "ba", 2),
])
def test_edit_distance(a, b, distance):
    assert edit_distance(a, b) == distance


@pytest.mark.parametrize("text, spaces, expected", [
    ("“trích”  dẫn – x\u00a0y\n", True, '"trích" dẫn - x y'),
    ("a\u0301nh", True, "ánh"),      # decomposed marks compose
    ("ﬁle name", False, "filename"),
])
def test_normalize(text, spaces, expected):
    assert normalize(text, spaces) == expected


def rect(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


# Two lines 30 px high, 10 px apart, 1000 px long.
LINES = [rect(0, 0, 1000, 30), rect(0, 40, 1000, 70)]


@pytest.mark.parametrize("found, readings, unassigned", [
    # detector boxes a little larger than the ink, second line split in two, given right piece first
    ([(rect(-4, -5, 1004, 35), "one"), (rect(510, 36, 1004, 74), "right"), (rect(-4, 36, 500, 74), "left")],
     ["one", "left right"], 0),
    # a box between the lines holding little of either, and a line not found at all
    ([(rect(0, 28, 1000, 42), "noise"), (rect(0, 40, 1000, 70), "two")], ["", "two"], 1),
    # a box over both lines goes to the one holding more of it
    ([(rect(0, 10, 1000, 70), "both")], ["", "both"], 0),
])
def test_line_readings(found, readings, unassigned):
    assert line_readings(LINES, found) == (readings, unassigned)


def test_turned_line_reads_right_to_left():
    # the page turned by 180 degrees: the line's first corner is at the right
    turned = [[1000, 30], [0, 30], [0, 0], [1000, 0]]
    found = [(rect(0, 0, 480, 30), "end"), (rect(520, 0, 1000, 30), "start")]
    assert line_readings([turned], found) == (["start end"], 0)
