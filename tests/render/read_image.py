"""Decodes an image file with Pillow for the export tests.

usage: read_image.py FILE RAW

Prints what Pillow read as "key=value" lines (format, mode, size, selected info
and tags, texts, layers) and writes the decoded pixels (top row first, in the
printed mode) to RAW; each Photoshop layer goes to RAW.layerN (N from 1, bottom
layer first, as the file stores them) in red, green, blue (, alpha) order.
"""
import inspect
import sys

from PIL import Image, PsdImagePlugin


def line(key, value):
    text = str(value).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    print("%s=%s" % (key, text))


def fix_layer_offsets(image, path):
    # Pillow 9 reads the layer records from a copy of the layer information block
    # and keeps the channel offsets relative to that copy, while it decodes the
    # layers from the file. Move the offsets to the file (the block starts after
    # the header, the color mode data, the image resources and two lengths).
    with open(path, "rb") as f:
        data = f.read()
    at = 26
    at += 4 + int.from_bytes(data[at:at + 4], "big")
    at += 4 + int.from_bytes(data[at:at + 4], "big")
    base = at + 8
    for index, (name, mode, bbox, tile) in enumerate(image.layers):
        tile = [(t[0], t[1], t[2] + base) + tuple(t[3:]) for t in tile]
        image.layers[index] = (name, mode, bbox, tile)


def layer_bands(image):
    # Pillow's Photoshop reader hands a layer's channel blocks to the bands R, G, B,
    # A in the order they lie in the file; Photoshop stores transparency (-1)
    # first, so a four-channel layer arrives as (A, R, G, B) under the names
    # (R, G, B, A). Put the bands back under their real names.
    if image.mode != "RGBA":
        return image
    a, r, g, b = image.split()
    return Image.merge("RGBA", (r, g, b, a))


def main():
    path, raw = sys.argv[1], sys.argv[2]
    image = Image.open(path)
    line("format", image.format)
    line("mode", image.mode)
    line("size", "%dx%d" % image.size)
    for key in ("gamma", "dpi", "compression"):
        if key in image.info:
            line("info." + key, image.info[key])
    for key, value in getattr(image, "text", {}).items():
        line("text." + key, value)
    tags = getattr(image, "tag_v2", None)
    if tags is not None:
        for tag in (277, 305, 306, 315, 338, 33432):
            if tag in tags:
                line("tag.%d" % tag, tags[tag])
    for resource in getattr(image, "resources", []):
        line("resource.%d" % resource[0], resource[2].hex())
    image.load()
    with open(raw, "wb") as out:
        out.write(image.tobytes())
    if image.format == "PSD":
        if "BytesIO(" in inspect.getsource(PsdImagePlugin.PsdImageFile._open):
            fix_layer_offsets(image, path)
        line("layers", len(image.layers))
        for index in range(1, len(image.layers) + 1):
            # What seek(index) does; seek(1) would do nothing here, Pillow taking
            # the merged image for layer 1 already.
            name, mode, bbox, tile = image.layers[index - 1]
            image.mode = mode
            image.tile = tile
            image.fp = image._fp
            line("layer%d" % index, "%s|%s|%s" % (name, mode, ",".join(str(v) for v in bbox)))
            image.load()
            with open("%s.layer%d" % (raw, index), "wb") as out:
                out.write(layer_bands(image).tobytes())


if __name__ == "__main__":
    main()
