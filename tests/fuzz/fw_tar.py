"""The tar archives of the firmware seeds: members in order, a None body
for a folder, fixed times, and only the two end blocks (not tar's
10240-byte record padding), as a package holds them."""
import io
import tarfile


def archive(members, fmt=tarfile.USTAR_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))
        # Where the last member's data (padded to its block) ends: the end
        # blocks and the record padding come after it. A member whose data
        # ends in zero blocks (an archive inside the archive) keeps them.
        members_end = tar.offset
    return out.getvalue()[:members_end] + bytes(1024)
