"""Converts BMP files to PNG at zlib level 6 in one process:
pil_batch.py OUT_DIR IN.bmp... writes OUT_DIR/NAME.png for each."""
import os
import sys

from PIL import Image

Image.MAX_IMAGE_PIXELS = None
out = sys.argv[1]
for path in sys.argv[2:]:
    name = os.path.splitext(os.path.basename(path))[0] + ".png"
    with Image.open(path) as im:
        im.save(os.path.join(out, name), compress_level=6)
