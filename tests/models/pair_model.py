"""A plain model of the mate fields of paired SAM records, written from the
SAM v1.6 rules (no code shared with the library): given the records of a
run, the flags 0x1, 0x2, 0x8, 0x20, 0x40, 0x80, RNEXT, PNEXT and TLEN each
record should carry, found from the mates' primary records alone."""

from sam_model import cigar_ops


def ref_end(rec):
    """One past the last reference base a mapped record covers (0-based)."""
    return rec["pos"] - 1 + sum(n for n, op in cigar_ops(rec["cigar"]) if op in "MDN=X")


def primaries(records):
    """{qname: [mate 1 primary, mate 2 primary]}; each mate has exactly one."""
    out = {}
    for r in records:
        if r["flag"] & 0x900:
            continue
        mate = 0 if r["flag"] & 0x40 else 1
        assert (r["flag"] & 0xC0) in (0x40, 0x80), r
        slot = out.setdefault(r["qname"], [None, None])
        assert slot[mate] is None, f"two primary records for mate {mate + 1} of {r['qname']}"
        slot[mate] = r
    return out


def expected_mate_fields(rec, own, mate):
    """(flag bits of the pairing, RNEXT, PNEXT, TLEN) of `rec`, a record of a
    mate whose primary is `own`, with its partner's primary `mate`."""
    unmapped, mate_unmapped = own["flag"] & 0x4, mate["flag"] & 0x4
    bits = 0x1 | (own["flag"] & 0xC0)
    if mate_unmapped:
        bits |= 0x8
    elif mate["flag"] & 0x10:
        bits |= 0x20
    if mate_unmapped and unmapped:
        return bits, "*", 0, 0
    # An unmapped mate is placed at its partner's position.
    mate_rname, mate_pos = (own["rname"], own["pos"]) if mate_unmapped else (mate["rname"], mate["pos"])
    rnext = "=" if mate_rname == rec["rname"] else mate_rname
    tlen = 0
    if not unmapped and not mate_unmapped and own["rname"] == mate["rname"] and not rec["flag"] & 0x900:
        left = min(own["pos"], mate["pos"])
        right = max(ref_end(own), ref_end(mate))
        span = right - (left - 1)
        if own["pos"] != mate["pos"]:
            own_left = own["pos"] < mate["pos"]
        elif (own["flag"] ^ mate["flag"]) & 0x10:  # the same leftmost base: the forward mate counts as leftmost
            own_left = not own["flag"] & 0x10
        else:  # then mate 1
            own_left = bool(own["flag"] & 0x40)
        tlen = span if own_left else -span
    return bits, rnext, mate_pos, tlen


def check_pairs(records):
    """Every record's mate fields against the model; returns the number of
    pairs. Proper pairs need both mates mapped."""
    prim = primaries(records)
    for r in records:
        mates = prim[r["qname"]]
        which = 0 if r["flag"] & 0x40 else 1
        own, mate = mates[which], mates[1 - which]
        assert own is not None and mate is not None, r["qname"]
        bits, rnext, pnext, tlen = expected_mate_fields(r, own, mate)
        got = r["flag"] & (0x1 | 0x8 | 0x20 | 0x40 | 0x80)
        assert got == bits, (r, bits)
        assert (r["rnext"], r["pnext"], r["tlen"]) == (rnext, pnext, tlen), r
        if r["flag"] & 0x2:
            assert not own["flag"] & 0x4 and not mate["flag"] & 0x4, r
        assert (r["flag"] & 0x2) == (own["flag"] & 0x2) == (mate["flag"] & 0x2), r
    return len(prim)
