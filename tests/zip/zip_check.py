# Describes a zip archive as Python's zipfile reads it, one line per entry:
#   name|method|dos date and time|extended mtime|size|dos time matches mtime in local time
# then the archive comment's length and the result of testzip (CRC of every entry).
import struct
import sys
import time
import zipfile


def unix_time(extra):
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, i)
        body = extra[i + 4 : i + 4 + size]
        if tag == 0x5455 and size >= 5 and body[0] & 1:
            return struct.unpack_from("<I", body, 1)[0]
        i += 4 + size
    return None


with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        mtime = unix_time(info.extra)
        match = False
        if mtime is not None:
            lt = time.localtime(mtime)
            want = (lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec // 2 * 2)
            match = want == info.date_time
        kind = "dir" if info.is_dir() else "file"
        print(f"{info.filename}|{info.compress_type}|{kind}|{mtime is not None}|{info.file_size}|{match}")
    print(f"comment={len(z.comment)}")
    print(f"testzip={z.testzip()}")
