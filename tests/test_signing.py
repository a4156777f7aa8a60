"""Signed .tbin images: keys, the signature trailer, signing here and
elsewhere, the policy's verdict on damaged and re-signed files, and the
quorvex-fpga verbs that do it (keygen, sign, pack --sign, inspect, --trust)."""

import hashlib
import hmac
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import threading

import pytest

from _signed_images import MAGIC, needs_openssl, openssl
from quorvex import QVRFpga, tbin
from quorvex.cli import main

ENV = dict(os.environ)
if ENV.get("PYTHONPATH"):
    ENV["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p)
                                        for p in ENV["PYTHONPATH"].split(os.pathsep) if p)


def cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "quorvex.cli", *map(str, args)],
                          capture_output=True, text=True, timeout=60, env=env or ENV)


@pytest.fixture
def keys(tmp_path):
    """Three key pairs made by generate_key: name -> (private path, raw public key)."""
    out = {}
    for name in ("alice", "bob", "carol"):
        path = tmp_path / f"{name}.key"
        tbin.generate_key(path)
        out[name] = (path, tbin.load_public_key(f"{path}.pub"))
    return out


@pytest.fixture
def packed(tmp_path):
    path = tmp_path / "fpga.tbin"
    path.write_bytes(tbin.pack(os.urandom(700), 32, {"build": 5}))
    return path


@pytest.fixture
def policy(monkeypatch):
    """Sets quorvex.QVRFpga._TRUSTED_KEYS for the test."""
    def trust(*public_keys):
        monkeypatch.setattr(QVRFpga, "_TRUSTED_KEYS", frozenset(public_keys))
    trust()
    return trust


@pytest.fixture
def tool():
    return QVRFpga.FpgaTool(connection=object())


def header_check(tool, path):
    return bool(tool._checkFileHeader(str(path)))


def footer(data):
    total, count = struct.unpack(">II", data[-16:-8])
    return total, count


# --- keys -----------------------------------------------------------------------------

@pytest.mark.parametrize("taken", ["key", "pub", "neither"])
def test_generate_key_writes_a_private_0600_key_and_its_public_key_and_never_overwrites(
        tmp_path, taken):
    path = tmp_path / "k"
    if taken != "neither":
        (tmp_path / ("k" if taken == "key" else "k.pub")).write_text("precious")
        with pytest.raises(FileExistsError, match="never overwritten"):
            tbin.generate_key(path)
        assert [p.read_text() for p in tmp_path.iterdir()] == ["precious"]
        return
    key_id = tbin.generate_key(path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text().startswith("-----BEGIN PRIVATE KEY-----")
    assert (tmp_path / "k.pub").read_text().startswith("-----BEGIN PUBLIC KEY-----")
    pub = tbin.load_public_key(tmp_path / "k.pub")
    assert key_id == tbin.key_id(pub) == hashlib.sha256(pub).hexdigest()[:16]
    assert key_id == tbin.private_key_id(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["k", "k.pub"]  # no temporary files
    with pytest.raises(FileExistsError):
        tbin.generate_key(path)


@pytest.mark.parametrize("umask", [0, 0o022, 0o277])
def test_a_new_private_key_is_0600_whatever_the_umask(tmp_path, umask):
    before = os.umask(umask)
    try:
        tbin.generate_key(tmp_path / "k")
    finally:
        os.umask(before)
    assert stat.S_IMODE((tmp_path / "k").stat().st_mode) == 0o600


@needs_openssl
@pytest.mark.parametrize("algorithm, extra, match", [
    ("ed25519", ["-aes-128-cbc", "-pass", "pass:secret"], "an encrypted private key"),
    ("x25519", [], "not an Ed25519 private key"),
    ("ed448", [], "not an Ed25519 private key"),
])
def test_private_keys_other_than_plain_ed25519_are_refused_without_showing_them(
        packed, tmp_path, algorithm, extra, match):
    key = tmp_path / "other.key"
    openssl("genpkey", "-algorithm", algorithm, *extra, "-out", key)
    os.chmod(key, 0o600)
    body = key.read_text().splitlines()[1]
    before = packed.read_bytes()
    for attempt in (lambda: tbin.sign(packed, key), lambda: tbin.private_key_id(key)):
        with pytest.raises(ValueError, match=match) as e:
            attempt()
        assert str(key) in str(e.value) and body not in str(e.value)
    assert packed.read_bytes() == before


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o644, 0o620, 0o601])
def test_a_private_key_group_or_others_can_access_is_refused_with_a_chmod_hint(
        keys, packed, mode):
    key, _ = keys["alice"]
    os.chmod(key, mode)
    before = packed.read_bytes()
    for attempt in (lambda: tbin.sign(packed, key), lambda: tbin.private_key_id(key)):
        with pytest.raises(PermissionError, match=f"chmod 600 {key}") as e:
            attempt()
        assert f"{mode:04o}" in str(e.value)
    assert packed.read_bytes() == before
    os.chmod(key, 0o400)  # owner-only is enough, whatever else
    tbin.sign(packed, key)


@pytest.mark.parametrize("case, match", [
    ("private key as public", "a private key, not a public key"),
    ("private key beside the public key", "a private key, not a public key"),
    pytest.param("ec public key", "not an Ed25519 public key", marks=needs_openssl),
    ("garbage", "not a PEM public key"),
    ("empty folder", "no \\*.pub or \\*.pem public key"),
    ("bad key in folder", "bad.pub: not a PEM public key"),
])
def test_trust_paths_that_hold_no_usable_key_are_refused_naming_them(keys, tmp_path, case, match):
    path = tmp_path / "trust"
    if case == "private key as public":
        shutil.copy(keys["alice"][0], path)
    elif case == "private key beside the public key":
        private = keys["alice"][0]
        path.write_bytes(private.read_bytes() + open(f"{private}.pub", "rb").read())
    elif case == "ec public key":
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", tmp_path / "ec.key")
        openssl("pkey", "-in", tmp_path / "ec.key", "-pubout", "-out", path)
    elif case == "garbage":
        path.write_bytes(os.urandom(100))
    else:
        path.mkdir()
        (path / "notes.txt").write_text("not a key, not looked at")
        if case == "bad key in folder":
            shutil.copy(f"{keys['alice'][0]}.pub", path / "a.pub")
            (path / "bad.pub").write_text(
                "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    with pytest.raises(ValueError, match=match) as e:
        tbin.load_trust(path)
    assert str(path) in str(e.value)


def test_a_trust_folder_gives_every_key_and_a_missing_path_is_an_os_error(keys, tmp_path):
    folder = tmp_path / "trusted"
    folder.mkdir()
    shutil.copy(f"{keys['alice'][0]}.pub", folder / "alice.pub")
    shutil.copy(f"{keys['bob'][0]}.pub", folder / "bob.pem")
    assert tbin.load_trust(folder, f"{keys['carol'][0]}.pub") == {
        keys["alice"][1], keys["bob"][1], keys["carol"][1]}
    with pytest.raises(FileNotFoundError):
        tbin.load_trust(tmp_path / "missing.pub")


@needs_openssl
def test_keys_of_openssl_sign_here_and_ours_work_in_openssl(tmp_path, packed, policy, tool):
    theirs = tmp_path / "openssl.key"
    openssl("genpkey", "-algorithm", "ed25519", "-out", theirs)
    os.chmod(theirs, 0o600)
    openssl("pkey", "-in", theirs, "-pubout", "-out", tmp_path / "openssl.pub")
    their_pub = tbin.load_public_key(tmp_path / "openssl.pub")
    assert tbin.sign(packed, theirs) == tbin.key_id(their_pub)

    ours = tmp_path / "ours.key"
    tbin.generate_key(ours)
    tbin.sign(packed, ours)
    # OpenSSL reads our private key and derives our public key from it.
    openssl("pkey", "-in", ours, "-pubout", "-out", tmp_path / "derived.pub")
    assert (tmp_path / "derived.pub").read_text() == (tmp_path / "ours.key.pub").read_text()
    # ... and verifies our signature over the signing digest with our public key.
    data = packed.read_bytes()
    (tmp_path / "digest").write_bytes(tbin.signing_digest(packed))
    (tmp_path / "sig").write_bytes(data[-16 - 64:-16])  # the last entry's signature
    openssl("pkeyutl", "-verify", "-pubin", "-inkey", tmp_path / "ours.key.pub", "-rawin",
            "-in", tmp_path / "digest", "-sigfile", tmp_path / "sig")

    policy(their_pub)
    assert header_check(tool, packed)


# --- the trailer ----------------------------------------------------------------------

def test_the_trailer_is_laid_out_byte_by_byte_as_documented(keys, packed):
    unsigned = packed.read_bytes()
    key, pub = keys["alice"]
    tbin.sign(packed, key)
    data = packed.read_bytes()
    assert data[:len(unsigned)] == unsigned and data[-8:] == MAGIC
    total, count = footer(data)
    assert (total, count) == (12 + 64 + 16, 1) and len(data) == len(unsigned) + total
    algorithm, length = struct.unpack(">HH", data[len(unsigned):len(unsigned) + 4])
    assert (algorithm, length) == (1, 64)
    assert data[len(unsigned) + 4:len(unsigned) + 12] == hashlib.sha256(pub).digest()[:8]
    assert tbin.signing_digest(packed) == hashlib.sha256(unsigned).digest() \
        == tbin.signing_digest(unsigned)
    assert tbin.signature_report(packed, keys=[pub]) == {
        "signed": True, "signed_size": len(unsigned), "problem": None, "accepted": None,
        "signatures": [{"algorithm": "ed25519", "key_id": tbin.key_id(pub), "valid": True,
                        "trusted": None, "revoked": False, "standing": None}]}


def test_a_second_key_adds_a_signature_and_the_same_key_replaces_its_own(keys, packed):
    region = tbin.signing_digest(packed)
    for name in ("alice", "bob", "alice"):
        tbin.sign(packed, keys[name][0])
    data = packed.read_bytes()
    assert footer(data) == (2 * (12 + 64) + 16, 2)
    assert tbin.signing_digest(packed) == region  # the signed region is unchanged
    sigs = tbin.signatures(packed, keys=[keys["alice"][1], keys["bob"][1]])
    assert [(s["key_id"], s["valid"]) for s in sigs] == [
        (tbin.key_id(keys["alice"][1]), True), (tbin.key_id(keys["bob"][1]), True)]


@pytest.mark.parametrize("trusted, accepted, reason", [
    (["bob"], True, None),
    (["alice", "carol"], True, None),
    (["carol"], False, "untrusted key id"),
    ([], None, None),
])
def test_two_signatures_of_which_one_is_trusted(keys, packed, policy, tool, caplog, trusted,
                                                accepted, reason):
    tbin.sign(packed, keys["alice"][0])
    tbin.sign(packed, keys["bob"][0])
    trusted_keys = [keys[n][1] for n in trusted]
    policy(*trusted_keys)
    assert header_check(tool, packed) == (accepted is not False)
    if reason:
        (line,) = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
        assert line.startswith(f"FPGA tbin signature {reason}")
        assert tbin.key_id(keys["alice"][1]) in line and tbin.key_id(keys["bob"][1]) in line
    report = tbin.signature_report(packed, trusted_keys)  # no key: no policy
    assert report["accepted"] is accepted
    assert [s["trusted"] for s in report["signatures"]] == (
        [None, None] if not trusted else [n in trusted for n in ("alice", "bob")])


def test_a_flipped_bit_anywhere_in_a_signed_file_is_refused(keys, packed, policy, tool, caplog):
    key, pub = keys["alice"]
    tbin.sign(packed, key)
    good = packed.read_bytes()
    policy(pub)
    assert header_check(tool, packed)
    caplog.set_level("CRITICAL", logger="FPGA")
    accepted = []
    for i in range(len(good)):
        bad = bytearray(good)
        bad[i] ^= 1 << (i % 8)
        packed.write_bytes(bad)
        if header_check(tool, packed) or tbin.signature_report(bytes(bad), [pub])["accepted"]:
            accepted.append(i)
    assert accepted == []


@pytest.mark.parametrize("change, problem", [
    (lambda d: d[:-1], None),                    # the magic cut: unsigned
    (lambda d: d[:-16], None),                   # the footer gone: unsigned
    (lambda d: d[:-20] + d[-16:], "malformed"),  # the entry cut short
    (lambda d: d + b"\0", None),                 # one byte appended: unsigned
    (lambda d: d + b"junk" + MAGIC, "malformed"),  # appended bytes that end like a trailer
    (lambda d: d + d[-(12 + 64 + 16):], None),   # the trailer twice: it signs the wrong region
])
def test_truncated_extended_and_twice_signed_files_are_refused(keys, packed, policy, tool,
                                                               change, problem):
    key, pub = keys["alice"]
    tbin.sign(packed, key)
    packed.write_bytes(change(packed.read_bytes()))
    policy(pub)
    assert not header_check(tool, packed)
    report = tbin.signature_report(packed, [pub])
    assert report["accepted"] is False
    assert (report["problem"] or "").startswith(problem or "")
    if problem is None:
        assert not any(s["valid"] for s in report["signatures"])


@pytest.mark.parametrize("image_at", ["the footer", "the file's end"])
def test_an_image_range_reaching_into_the_trailer_is_refused_though_every_digest_passes(
        keys, tmp_path, policy, tool, caplog, image_at):
    # The image is the trailer's own footer, whose bytes are known before the
    # signature is made, or nothing at the file's end: both HMACs and the
    # signature then hold, and only the range check stands between the
    # trailer and the flash.
    header = json.dumps({"DEV_TYPE": 32}).encode()
    footer_bytes = struct.pack(">II", 12 + 64 + 16, 1) + MAGIC
    image, start = (footer_bytes, 12 + 64) if image_at == "the footer" else (b"", 12 + 64 + 16)
    key = (QVRFpga._TBIN_KEY_PREFIX + "032").encode()
    region_size = 80 + len(header)
    fixed = struct.pack(">III4x", len(header), len(image), region_size + start)
    fixed += hmac.new(key, header, "sha256").digest()
    fixed += hmac.new(key, image, "sha256").digest()
    path = tmp_path / "sly.tbin"
    path.write_bytes(fixed + header)
    tbin.sign(path, keys["alice"][0])
    assert path.read_bytes()[-16:] == footer_bytes
    policy()
    assert header_check(tool, path)  # the HMACs hold
    report = tbin.signature_report(path, [keys["alice"][1]])
    assert report["problem"] == "image range outside the signed region"
    assert report["signatures"][0]["valid"] and report["accepted"] is False
    policy(keys["alice"][1])
    caplog.clear()
    assert not header_check(tool, path)
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == [
        f"FPGA tbin signature image range outside the signed region: {path}"]


# --- signing elsewhere ----------------------------------------------------------------

def outside_signature(keys, path, name="alice"):
    """A signature over signing_digest(path) made away from the file: by
    signing a copy, and taking the signature out of its trailer."""
    copy = path.with_name("copy.tbin")
    tbin.sign(path, keys[name][0], out=copy)
    sig = copy.read_bytes()[-16 - 64:-16]
    copy.unlink()
    return sig


def test_a_signature_made_elsewhere_is_verified_then_attached(keys, packed, policy, tool):
    sig = outside_signature(keys, packed)
    pub = keys["alice"][1]
    before = packed.read_bytes()
    for bad_sig, bad_pub, match in [
        (bytes(64), pub, "does not verify"),
        (sig[:-1] + bytes([sig[-1] ^ 1]), pub, "does not verify"),
        (sig, keys["bob"][1], "does not verify"),
        (sig[:63], pub, "64-byte"),
        (sig, pub[:31], "32-byte"),
    ]:
        with pytest.raises(ValueError, match=match):
            tbin.attach_signature(packed, bad_sig, bad_pub)
        assert packed.read_bytes() == before
    assert tbin.attach_signature(packed, sig, pub) == tbin.key_id(pub)
    policy(pub)
    assert header_check(tool, packed)
    assert sorted(p.name for p in packed.parent.iterdir() if "tbin" in p.name) == ["fpga.tbin"]


@needs_openssl
def test_the_digest_signed_by_openssl_is_attached(tmp_path, packed, policy, tool):
    key = tmp_path / "hsm.key"
    openssl("genpkey", "-algorithm", "ed25519", "-out", key)
    openssl("pkey", "-in", key, "-pubout", "-out", tmp_path / "hsm.pub")
    r = cli("sign", packed, "--digest")
    assert r.returncode == 0, r.stderr
    (tmp_path / "digest").write_bytes(bytes.fromhex(r.stdout.strip()))
    openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", tmp_path / "digest",
            "-out", tmp_path / "sig")
    r = cli("sign", packed, "--attach", tmp_path / "sig", "--pubkey", tmp_path / "hsm.pub")
    assert r.returncode == 0, r.stderr
    policy(tbin.load_public_key(tmp_path / "hsm.pub"))
    assert header_check(tool, packed)


# --- writing files --------------------------------------------------------------------

@pytest.mark.parametrize("out", [None, "signed.tbin"])
def test_signing_leaves_no_temporary_file_and_no_half_written_file(keys, packed, tmp_path, out):
    before = packed.read_bytes()
    names = sorted(p.name for p in tmp_path.iterdir())
    target = packed if out is None else tmp_path / out
    # A malformed trailer, a private key others can read, an output folder that
    # is missing: each refused with the files as they were.
    packed.write_bytes(before + b"x" * 5 + MAGIC)
    with pytest.raises(ValueError, match="malformed"):
        tbin.sign(packed, keys["alice"][0], out=None if out is None else target)
    packed.write_bytes(before)
    os.chmod(keys["alice"][0], 0o644)
    with pytest.raises(PermissionError):
        tbin.sign(packed, keys["alice"][0], out=None if out is None else target)
    os.chmod(keys["alice"][0], 0o600)
    with pytest.raises(FileNotFoundError):
        tbin.sign(packed, keys["alice"][0], out=tmp_path / "no" / "x.tbin")
    assert packed.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == names
    os.chmod(packed, 0o640)
    tbin.sign(packed, keys["alice"][0], out=None if out is None else target)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(set(names) | {target.name})
    assert target.read_bytes()[:len(before)] == before
    if out is None:  # replaced in place: the file keeps its permissions
        assert stat.S_IMODE(packed.stat().st_mode) == 0o640
    else:
        assert packed.read_bytes() == before


def test_a_file_rewritten_while_it_is_signed_gets_a_signature_over_the_bytes_written(keys, tmp_path):
    # Another process writes into the image meanwhile: whatever mix of old and
    # new bytes the signed copy holds, its signature must be over exactly them.
    path = tmp_path / "busy.tbin"
    path.write_bytes(tbin.pack(os.urandom(8 << 20), 32, {}))
    key, public = keys["alice"]
    stop = threading.Event()

    def rewrite():
        fd = os.open(path, os.O_WRONLY)
        try:
            at = 4096
            while not stop.is_set():
                os.pwrite(fd, os.urandom(64), at)
                at = (at + 40961) % (8 << 20)
        finally:
            os.close(fd)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for i in range(4):
            out = tmp_path / f"signed{i}.tbin"
            tbin.sign(path, key, out=out)
            assert [s["valid"] for s in tbin.signatures(out, [public])] == [True]
    finally:
        stop.set()
        writer.join()


def test_signing_through_a_symbolic_link_signs_the_file_and_keeps_the_link(keys, packed, tmp_path):
    link = tmp_path / "current.tbin"
    link.symlink_to(packed.name)
    tbin.sign(link, keys["alice"][0])
    assert link.is_symlink() and tbin.signature_report(packed)["signed"]


@pytest.mark.parametrize("onto", ["out", "in place"])
def test_signing_never_writes_over_the_private_key_file(keys, packed, tmp_path, onto):
    key = keys["alice"][0]
    before = key.read_bytes()
    alias = tmp_path / "alias.key"
    alias.symlink_to(key.name)
    with pytest.raises(ValueError, match="private key file itself"):
        if onto == "out":
            tbin.sign(packed, key, out=alias)
        else:
            tbin.sign(alias, key)
    assert key.read_bytes() == before and alias.is_symlink()
    assert stat.S_IMODE(key.stat().st_mode) == 0o600


@pytest.mark.parametrize("content", [b"", b"\0" * 79])
def test_a_file_too_short_to_be_a_tbin_is_not_signed(keys, tmp_path, content):
    path = tmp_path / "short.tbin"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="too short"):
        tbin.sign(path, keys["alice"][0])
    with pytest.raises(ValueError, match="too short"):
        tbin.signing_digest(path)
    assert path.read_bytes() == content


# --- the command line -----------------------------------------------------------------

def test_keygen_sign_inspect_and_check_from_the_shell(tmp_path):
    raw = tmp_path / "fpga.bin"
    raw.write_bytes(os.urandom(1500))
    r = cli("keygen", "-o", tmp_path / "rel.key")
    assert r.returncode == 0, r.stderr
    key_id = r.stdout.split()[-1]
    assert key_id == tbin.key_id(tbin.load_public_key(tmp_path / "rel.key.pub"))
    assert "PRIVATE" not in r.stdout + r.stderr
    r = cli("keygen", "-o", tmp_path / "rel.key")
    assert r.returncode == 2 and "never overwritten" in r.stderr
    cli("keygen", "-o", tmp_path / "other.key")

    out = tmp_path / "fpga.tbin"
    r = cli("pack", raw, "-d", "32", "-o", out, "--sign", tmp_path / "rel.key")
    assert r.returncode == 0, r.stderr
    assert f"signed by {key_id}" in r.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "fpga.bin", "fpga.tbin", "other.key", "other.key.pub", "rel.key", "rel.key.pub"]

    r = cli("sign", out, "--key", tmp_path / "other.key")
    assert r.returncode == 0 and "(2 signatures)" in r.stdout, r.stderr
    other_id = tbin.private_key_id(tmp_path / "other.key")

    r = cli("inspect", out, "--trust", tmp_path / "rel.key.pub", "--json")
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["ok"] and info["accepted"] and info["signers"] == [key_id, other_id]
    assert [(s["valid"], s["trusted"]) for s in info["signatures"]] == [(True, True), (None, False)]
    r = cli("inspect", out)
    assert r.returncode == 0
    assert f"{key_id}  ed25519  no key at hand to verify, no policy" in r.stdout

    r = cli("check", out, "--trust", tmp_path / "rel.key.pub", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["signers"] == [key_id, other_id]

    # Trusted only through QUORVEX_TRUST, as a site would set it.
    env = dict(ENV, QUORVEX_TRUST=str(tmp_path / "other.key.pub"))
    assert cli("check", out, env=env).returncode == 0
    r = cli("check", raw, env=env)
    assert r.returncode == 2 and "FPGA image not signed" in r.stderr and "pack" in r.stderr
    # A site setting that cannot be read is named, not hidden behind the
    # extension's import error.
    r = cli("check", out, env=dict(ENV, QUORVEX_TRUST=str(tmp_path / "nowhere.pub")))
    assert r.returncode == 64 and "nowhere.pub" in r.stderr, r.stderr
    assert "Encountered an error" not in r.stderr


@pytest.mark.parametrize("argv, status, wrong", [
    (["sign", "{tbin}", "--key", "{bob}"], 2, "untrusted key id"),
    (["sign", "{tbin}", "--key", "{alice}"], 0, ""),
])
def test_a_signature_refusal_exits_2_named_and_explained(keys, packed, argv, status, wrong,
                                                         capsys):
    names = {"tbin": packed, "alice": keys["alice"][0], "bob": keys["bob"][0]}
    assert main([a.format(**names) for a in argv]) == 0
    capsys.readouterr()
    code = main(["check", str(packed), "--trust", f"{keys['alice'][0]}.pub"])
    out, err = capsys.readouterr()
    assert code == status
    if status:
        assert f"error: image refused: FPGA tbin signature {wrong}" in err
        assert "hint: sign it with a trusted key" in err
    assert not QVRFpga._TRUSTED_KEYS  # put back


@pytest.mark.parametrize("argv, status, wrong", [
    (["sign", "{bin}", "--key", "{key}"], 64, "must be named .tbin"),
    (["sign", "{tbin}", "--key", "{key}", "-o", "{bin}"], 64, "must be named .tbin"),
    (["sign", "{tbin}", "--attach", "{key}"], 64, "needs --pubkey"),
    (["sign", "{tbin}", "--digest", "-o", "{tbin}"], 64, "writes nothing"),
    (["sign", "{tbin}"], 64, "one of the arguments"),
    (["sign", "{tbin}", "--attach", "{tbin}", "--pubkey", "{key}.pub"], 2, "raw 64-byte"),
    (["sign", "{tbin}", "--key", "{key}.pub"], 2, "a public key, not a private key"),
    (["sign", "{tbin}", "--key", "{missing}"], 2, "No such file"),
    (["pack", "{empty}", "-d", "32", "-o", "{tbin}"], 2, "is empty"),
    (["pack", "{bin}", "-d", "32", "-o", "{tbin}", "--sign", "{key}.pub"], 2, "cannot sign"),
    # a raw image that -o names through a link: packed and signed, it would be lost
    (["pack", "{link}", "-d", "32", "-o", "{raw_tbin}", "--sign", "{key}"], 64, "image file itself"),
    (["pack", "{bin}", "-d", "32", "-o", "{missing}/x.tbin", "--sign", "{key}"], 1,
     "into '{missing}/x.tbin': [Errno 2] No such file or directory: '{missing}/x.tbin'"),
    (["check", "{tbin}", "--trust", "{missing}"], 64, "--trust"),
    (["inspect", "{tbin}", "--pubkey", "{key}"], 64, "--pubkey"),
])
def test_signing_command_lines_that_cannot_work_are_refused(keys, packed, tmp_path, argv, status,
                                                            wrong, capsys):
    (tmp_path / "img.bin").write_bytes(b"raw image")
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "raw.tbin").write_bytes(b"a raw image, oddly named")
    (tmp_path / "link.bin").symlink_to("raw.tbin")
    names = {"tbin": packed, "bin": tmp_path / "img.bin", "key": keys["alice"][0],
             "missing": tmp_path / "missing", "empty": tmp_path / "empty.bin",
             "link": tmp_path / "link.bin", "raw_tbin": tmp_path / "raw.tbin"}
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    try:
        code = main([a.format(**names) for a in argv])
    except SystemExit as e:
        code = e.code
    assert code == status
    assert wrong.format(**names) in capsys.readouterr().err
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before  # nothing written


def test_update_under_a_trust_policy_writes_a_trusted_image_and_refuses_others(emu, keys,
                                                                                tmp_path):
    data = os.urandom(2000)
    path = tmp_path / "fpga.tbin"
    path.write_bytes(tbin.pack(data, 32))
    trust = ["--trust", f"{keys['alice'][0]}.pub"]
    r = cli("update", path, "--address", emu.address, *trust, "--json")
    assert r.returncode == 2, r.stderr
    assert "FPGA tbin signature missing" in r.stderr
    assert emu.counters()["connections"] == emu.counters()["FPGA_ERASE"] == 0  # refused offline
    tbin.sign(path, keys["alice"][0])
    r = cli("update", path, "--address", emu.address, *trust, "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["image"]["signers"] == [tbin.key_id(keys["alice"][1])]
    assert emu.flash() == data
