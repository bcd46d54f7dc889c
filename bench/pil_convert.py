"""Converts a BMP file to PNG at zlib level 6: pil_convert.py IN.bmp OUT.png"""
import sys

from PIL import Image

Image.MAX_IMAGE_PIXELS = None
Image.open(sys.argv[1]).save(sys.argv[2], compress_level=6)
