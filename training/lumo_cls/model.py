"""A small CNN over the engine's 3 x 48 x 192 classifier block: logits for upright and
upside down. What tells the two apart survives the squeeze of long lines into 192
columns: where ascenders, descenders, diacritics and the x-height band sit from top to
bottom. So the height is kept to the end (3 rows of features per column) and only the
width is pooled."""
import torch
from torch import nn
from torch.nn import functional as F

DEFAULT_CFG = {"channels": (16, 32, 48, 64), "head": 64, "masked": True}


def _conv(cin, cout):
    return [nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True)]


# Block columns per column of the last feature map (192 / 12).
COLUMN_GROUP = 16


def filled_columns(x):
    """[n, 12]: 1 where a group of the block's columns holds some of the strip, 0 where it is
    all padding. The engine pads with 0, and no 8-bit red value scales to 0 (red - 0.5 is
    never 0), so a padding column is exactly one whose red plane is 0."""
    filled = (x[:, 0] != 0).float().amax(dim=1, keepdim=True)  # [n, 1, 192]
    return F.max_pool1d(filled, COLUMN_GROUP).squeeze(1)


class OrientationNet(nn.Module):
    def __init__(self, channels=DEFAULT_CFG["channels"], head=DEFAULT_CFG["head"], masked=False):
        """masked: pool over the columns the strip fills only. Without it, the padding right
        of a short strip (three quarters of the block for a 1:1 word) dilutes the mean, and
        short strips never get a confident score."""
        super().__init__()
        c1, c2, c3, c4 = channels
        self.masked = masked
        self.features = nn.Sequential(
            *_conv(3, c1), nn.MaxPool2d(2),            # 24 x 96
            *_conv(c1, c2), nn.MaxPool2d(2),           # 12 x 48
            *_conv(c2, c3), *_conv(c3, c3), nn.MaxPool2d(2),  # 6 x 24
            *_conv(c3, c4), nn.MaxPool2d(2),           # 3 x 12
        )
        self.columns = nn.Sequential(nn.Conv2d(c4, head, (3, 1)), nn.ReLU(inplace=True))  # 1 x 12
        self.out = nn.Linear(2 * head, 2)

    def forward(self, x):
        f = self.columns(self.features(x)).flatten(2)  # [n, head, 12]
        if self.masked:
            m = filled_columns(x).unsqueeze(1)  # [n, 1, 12]
            f = f * m  # features are >= 0 after the ReLU, so 0 never wins the max
            pooled = torch.cat([f.sum(dim=2) / m.sum(dim=2).clamp(min=1), f.amax(dim=2)], dim=1)
        else:
            pooled = torch.cat([f.mean(dim=2), f.amax(dim=2)], dim=1)
        return self.out(pooled)


def from_checkpoint(state):
    net = OrientationNet(**state["cfg"])
    net.load_state_dict(state["model"])
    net.cfg = state["cfg"]
    return net.eval()
