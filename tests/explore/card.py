"""Reads the recording store straight from the emulated card's image, with
nothing of the programs: the layout header, each zone's list entries, and
each record's chain of GOPs with its packets. All fields little-endian,
sectors of 512 bytes."""
import os
import struct

SECTOR = 512
LAYOUT_SECTOR = 480001
LAYOUT_MAGIC = 0xABCDABCD
LIST_AREA = 499042      # + 10010 x zone
LIST_ENTRIES = 10000
GOP_HEADER = 48
PACKET_HEADER = 20
PACKET_MAGIC = 0xDCDCDCDC
MEDIA_CONTROL, MEDIA_VIDEO, MEDIA_AUDIO, MEDIA_GSENSOR, MEDIA_GPS = 0, 1, 2, 3, 4
KIND_KEY, KIND_END = 1, 5
VIDEO_DELIMITER = 6     # bytes before the picture's start code


class Packet:
    __slots__ = ("media", "kind", "stream", "time", "payload", "gop")

    def __init__(self, media, kind, stream, time, payload, gop):
        self.media, self.kind, self.stream, self.time, self.payload, self.gop = \
            media, kind, stream, time, payload, gop


class Record:
    def __init__(self, zone, index, name, start_sector, start_code, frames, start_time, stop_time):
        self.zone, self.index, self.name = zone, index, name
        self.start_sector, self.start_code = start_sector, start_code
        self.frames, self.start_time, self.stop_time = frames, start_time, stop_time
        self.packets = []       # in stored order
        self.gops = 0
        self.chain_note = ""    # why the chain walk ended

    def video(self, stream):
        return [p for p in self.packets if p.media == MEDIA_VIDEO and p.stream == stream]

    def end_markers(self):
        """The end markers of this record. The store keeps a record's last
        marker in its buffer and writes it with the next GOP, so markers
        before the first picture are the previous record's."""
        first = next((i for i, p in enumerate(self.packets) if p.media == MEDIA_VIDEO), len(self.packets))
        return [i for i, p in enumerate(self.packets)
                if i > first and p.kind == KIND_END and p.media == MEDIA_CONTROL]

    def annexb(self, stream):
        """The channel's pictures as an H.264 byte stream."""
        out = bytearray()
        for p in self.video(stream):
            out += p.payload[VIDEO_DELIMITER:]
        return bytes(out)


class Card:
    def __init__(self, image_path):
        self.path = image_path
        self.f = open(image_path, "rb")
        self.size = os.fstat(self.f.fileno()).st_size

    def close(self):
        self.f.close()

    def read(self, sector, length, offset=0):
        self.f.seek(sector * SECTOR + offset)
        return self.f.read(length)

    def layout(self):
        raw = self.read(LAYOUT_SECTOR, 48)
        if len(raw) < 48:
            return None
        words = struct.unpack_from("<9I", raw)
        if words[0] != LAYOUT_MAGIC or struct.unpack_from("<I", raw, 44)[0] != LAYOUT_MAGIC:
            return None
        return [(words[1 + 2 * z], words[2 + 2 * z]) for z in range(4)]

    def entries(self, zone):
        """Every live list entry of a zone (index order, not by age)."""
        first = LIST_AREA + 10010 * zone
        out = []
        self.f.seek(first * SECTOR)
        area = self.f.read(LIST_ENTRIES * SECTOR)
        for i in range(len(area) // SECTOR):
            e = area[i * SECTOR:i * SECTOR + 384]
            if e[0] in (0, ord("D")):
                continue
            name = e[:40].split(b"\0", 1)[0].decode(errors="replace")
            start_sector, start_code = struct.unpack_from("<II", e, 40)
            frames = struct.unpack_from("<HH", e, 68)
            start_time, stop_time = struct.unpack_from("<II", e, 228)
            if start_sector == 0:
                continue
            out.append(Record(zone, i, name, start_sector, start_code, frames, start_time, stop_time))
        return out

    def walk(self, record, limit_gops=20000):
        """Fills the record's packets from its GOP chain."""
        sector = record.start_sector
        last_count = None
        for _ in range(limit_gops):
            head = self.read(sector, GOP_HEADER)
            if len(head) < GOP_HEADER:
                record.chain_note = "short read at %d" % sector
                return record
            code, prev, cur, nxt = struct.unpack_from("<IIII", head)
            gop_count, rec_count, size, when = struct.unpack_from("<IIII", head, 32)
            if code != record.start_code:
                record.chain_note = "start code 0x%x at %d" % (code, sector)
                return record
            if cur != sector:
                record.chain_note = "header of %d names %d" % (sector, cur)
                return record
            if last_count is not None and gop_count <= last_count:
                record.chain_note = "GOP counter falls at %d" % sector
                return record
            data = self.read(sector, size, GOP_HEADER)
            off = 0
            while off + PACKET_HEADER <= len(data):
                magic, media, kind, stream, _, length, t, _w2 = struct.unpack_from("<IBBBBIII", data, off)
                if magic != PACKET_MAGIC:
                    break
                payload = data[off + PACKET_HEADER:off + PACKET_HEADER + length]
                record.packets.append(Packet(media, kind, stream, t, payload, record.gops))
                off += PACKET_HEADER + length
            record.gops += 1
            last_count = gop_count
            if nxt == sector:
                record.chain_note = "end"
                return record
            sector = nxt
        record.chain_note = "too long"
        return record

    def records(self, zones=(0, 1, 2, 3)):
        """Every record of the given zones with its packets, oldest first by
        start sector order of writing (record counter is not in the entry, so
        by start time, then list index)."""
        recs = []
        for z in zones:
            for r in self.entries(z):
                recs.append(self.walk(r))
        recs.sort(key=lambda r: (r.start_time, r.zone, r.index))
        return recs
