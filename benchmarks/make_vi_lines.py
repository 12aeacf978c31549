"""Vietnamese line crops for `bench_recognition_vi --lines DIR`.

Renders N lines (default 30) of about 40 characters with DejaVu Sans at 24-32 px, black on white,
each cut around its ink with a margin of 0.1 of the font size per side (about as the detector
frames a line), as RGB PNG files 000.png, 001.png, ... in DEST, and DEST/truth.txt with one
"file<TAB>text" line per crop.

    /usr/bin/python3 benchmarks/make_vi_lines.py DEST [--count 30] [--seed 1]
"""
import argparse
import os
import random
import unicodedata

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
MARGIN = 0.1  # of the font size, per side

# Written for this benchmark; 36-44 characters each.
SENTENCES = [
    "Hôm nay trời đẹp, chúng tôi đi dạo phố.",
    "Mẹ tôi nấu phở bò rất ngon vào sáng sớm.",
    "Học sinh đang chuẩn bị cho kỳ thi cuối năm.",
    "Thành phố Hà Nội có nhiều hồ nước đẹp.",
    "Anh ấy làm việc ở một công ty phần mềm.",
    "Chiếc xe đạp cũ vẫn chạy tốt sau mười năm.",
    "Cô giáo giảng bài bằng giọng nói ấm áp.",
    "Giá vé tàu hỏa tăng thêm 15% trong tháng.",
    "Những cánh đồng lúa chín vàng óng ả.",
    "Bà ngoại kể chuyện cổ tích cho các cháu.",
    "Cuộc họp sẽ bắt đầu lúc 9 giờ sáng mai.",
    "Người dân đổ về quảng trường xem pháo hoa.",
    "Quyển sách này được dịch sang tiếng Anh.",
    "Đội bóng của trường vừa giành chức vô địch.",
    "Mưa rào kéo dài suốt buổi chiều hôm qua.",
    "Tôi thường uống cà phê sữa đá ở quán này.",
    "Bệnh viện mới có hơn ba trăm giường bệnh.",
    "Chợ nổi Cái Răng họp từ lúc tờ mờ sáng.",
    "Gió mùa đông bắc tràn về các tỉnh miền Bắc.",
    "Em bé ngủ ngon trong chiếc nôi bằng tre.",
    "Hãy kiểm tra lại địa chỉ trước khi gửi thư.",
    "Ông nội trồng một vườn cam và bưởi sau nhà.",
    "Sinh viên năm nhất phải học môn triết học.",
    "Đường phố Sài Gòn đông đúc vào giờ tan tầm.",
    "Bữa tiệc sinh nhật có bánh kem và nến hồng.",
    "Chúng ta cần tiết kiệm điện và nước sạch.",
    "Ngư dân ra khơi đánh cá từ nửa đêm qua.",
    "Vịnh Hạ Long có hàng nghìn hòn đảo đá vôi.",
    "Thư viện mở cửa từ thứ Hai đến thứ Bảy.",
    "Giải nhất có trị giá 200 triệu đồng.",
    "Buổi hòa nhạc ngoài trời thu hút rất đông.",
    "Những con thuyền nhỏ neo đậu bên bờ sông.",
    "Trẻ em được tiêm phòng miễn phí tại xã.",
    "Nhà hàng phục vụ món gỏi cuốn và chả giò.",
    "Ánh trăng rằm soi sáng cả một khúc sông.",
    "Kỹ sư đang sửa chữa hệ thống cấp nước.",
    "Hội chợ sách kéo dài đến hết Chủ nhật.",
    "Lũ lụt làm hư hại hàng trăm ngôi nhà.",
    "Người nông dân phấn khởi vì được mùa.",
    "Điện thoại của tôi hết pin từ tối qua.",
]


def render(text, size):
    font = ImageFont.truetype(FONT, size)
    x0, y0, x1, y1 = font.getbbox(text)
    pad = max(1, round(MARGIN * size))
    image = Image.new("RGB", (x1 - x0 + 2 * pad, y1 - y0 + 2 * pad), "white")
    ImageDraw.Draw(image).text((pad - x0, pad - y0), text, fill="black", font=font)
    return image


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dest")
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if not 1 <= args.count <= len(SENTENCES):
        parser.error(f"--count must be 1..{len(SENTENCES)}")

    rng = random.Random(args.seed)
    os.makedirs(args.dest, exist_ok=True)
    rows = []
    for i, text in enumerate(SENTENCES[: args.count]):
        text = unicodedata.normalize("NFC", text)
        name = f"{i:03d}.png"
        render(text, rng.randint(24, 32)).save(os.path.join(args.dest, name))
        rows.append(f"{name}\t{text}\n")
    with open(os.path.join(args.dest, "truth.txt"), "w", encoding="utf-8") as out:
        out.writelines(rows)
    lengths = [len(r.split("\t", 1)[1]) - 1 for r in rows]
    print(f"{len(rows)} lines, {min(lengths)}-{max(lengths)} characters (mean {sum(lengths) / len(rows):.1f}), "
          f"in {args.dest}")


if __name__ == "__main__":
    main()
