#!/usr/bin/env python3
"""Prints what a WAV/RF64 file holds, read independently of the program that wrote it.

One line per fact: "chunk TAG SIZE" for every top-level chunk in order, "ixml PATH=TEXT" for
every element of the iXML document that holds text (parsed with xml.etree; a document that does
not parse makes the script fail), "cue ID POSITION SAMPLE_OFFSET" for every cue point and
"labl ID TEXT" for every label.
"""
import struct
import sys
import xml.etree.ElementTree as ET


def walk(element, path):
    here = path + "/" + element.tag if path else element.tag
    text = (element.text or "").strip()
    if len(element) == 0:
        print("ixml %s=%s" % (here, text))
    for child in element:
        walk(child, here)


def main(name):
    data = open(name, "rb").read()
    if data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        sys.exit("not a WAVE file")
    at = 12
    while at + 8 <= len(data):
        tag = data[at:at + 4].decode("latin-1")
        size = struct.unpack_from("<I", data, at + 4)[0]
        print("chunk %s %d" % (tag, size))
        body = data[at + 8:at + 8 + size]
        if tag == "data":
            break  # everything we look for comes before the samples
        if tag == "iXML":
            root = ET.fromstring(body)
            print("ixml root=%s" % root.tag)
            for child in root:
                walk(child, "")
        elif tag == "cue ":
            count = struct.unpack_from("<I", body, 0)[0]
            for i in range(count):
                cid, pos, _chunk, _cs, _bs, off = struct.unpack_from("<II4sIII", body, 4 + 24 * i)
                print("cue %d %d %d" % (cid, pos, off))
        elif tag == "LIST" and body[:4] == b"adtl":
            sub = 4
            while sub + 8 <= len(body):
                stag = body[sub:sub + 4]
                ssize = struct.unpack_from("<I", body, sub + 4)[0]
                if stag == b"labl":
                    cid = struct.unpack_from("<I", body, sub + 8)[0]
                    text = body[sub + 12:sub + 8 + ssize].split(b"\0")[0].decode("latin-1")
                    print("labl %d %s" % (cid, text))
                sub += 8 + ssize + (ssize & 1)
        at += 8 + size + (size & 1)


main(sys.argv[1])
