#!/usr/bin/env python3
"""The signers' keys and their signatures: keys/allowed_signers read as
OpenSSH reads it, a key's fingerprint, a signature checked against the
keys, the key that may sign now, and signing a release's SHA256SUMS.
"""
import os
import re
import tempfile
import time

import repo
from published import SIGNER, SUMS, Refused, Release, no_cr, run, shown, signature_name
from repo import KEYS, check, git_blob

# The team's principal, and the one namespace every signature is made for.
PRINCIPAL = "quillmarsh-mod-team"
NAMESPACE = "file"
# The most of keys/allowed_signers that is read, in bytes and in lines: a
# real file holds a few dozen lines.
KEYS_BYTES = 1 << 20
KEYS_LINES = 10000


def keygen(*args, stdin=None):
    """(status, output) of ssh-keygen, which reads an allowed_signers
    file's dates in local time: always in UTC, as the file's dates are
    written, so that a key valid from today is valid wherever its user is."""
    return run("ssh-keygen", *args, stdin=stdin, env={"TZ": "UTC0"})


# Keys. keys/allowed_signers is OpenSSH's allowed_signers file: PRINCIPALS
# [OPTIONS] TYPE KEY [COMMENT] a line. The release uses plain key lines, one
# principal a line, for the namespace "file"; a retired key keeps its line
# and gains valid-before. What else the form allows (certificate authority
# lines, patterns) is named and not used.

WHITESPACE = " \t\r\n"


def first_word(text):
    """(word, rest) as OpenSSH's strdelimw reads an allowed_signers line's
    principals: up to the first blank, or a quoted run with its quotes
    dropped; rest None when nothing follows. (None, None) for an open quote."""
    at = next((i for i, c in enumerate(text) if c in WHITESPACE + '"'), None)
    if at is None:
        return text, None
    if text[at] == '"':
        text = text[:at] + text[at + 1:]
        end = text.find('"', at)
        if end < 0:
            return None, None
        return text[:end], text[end + 1:].lstrip(WHITESPACE)
    return text[:at], text[at + 1:].lstrip(WHITESPACE)


KEY_TYPE = re.compile(r"(?:ssh|ecdsa|sk)-\S+")
# The options OpenSSH takes on an allowed_signers line, and whether each
# takes a quoted value.
OPTIONS = {"cert-authority": False, "namespaces": True, "valid-after": True,
           "valid-before": True}


def read_options(text):
    """{name: value} of an options field as OpenSSH's sshsigopt_parse reads
    it: names without regard to case, values in double quotes (\\" inside
    one is a quote), a comma between options; Refused with OpenSSH's reason
    for an option it does not know, one given twice, or a value unquoted."""
    options, at = {}, 0
    while at < len(text):
        name = next((n for n in OPTIONS if text[at:at + len(n)].lower() == n and
                     (not OPTIONS[n] or text[at + len(n):at + len(n) + 1] == "=")), None)
        if name is None:
            raise Refused("an option OpenSSH does not know")
        if name in options:
            raise Refused(f'"{name}" given twice')
        at += len(name)
        if OPTIONS[name]:
            at += 1
            if text[at:at + 1] != '"':
                raise Refused(f'{name}\'s value lacks its opening quote')
            value, at = [], at + 1
            while at < len(text) and text[at] != '"':
                if text[at] == "\\" and text[at + 1:at + 2] == '"':
                    at += 1
                value.append(text[at])
                at += 1
            if at >= len(text):
                raise Refused(f'{name}\'s value lacks its closing quote')
            at += 1
            options[name] = "".join(value)
        else:
            options[name] = ""
        if at >= len(text):
            break
        if text[at] != ",":
            raise Refused("something other than a comma after an option")
        at += 1
        if at >= len(text):
            raise Refused("a comma with no option after it")
    return options


def options_end(text):
    """Where an options field ends, as OpenSSH's sshkey_advance_past_options
    finds it (the first blank outside quotes), or None for an open quote."""
    quoted, at = False, 0
    while at < len(text) and (quoted or text[at] not in " \t"):
        if text[at] == "\\" and text[at + 1:at + 2] == '"':
            at += 1
        elif text[at] == '"':
            quoted = not quoted
        at += 1
    return None if quoted else at


class Key:
    """One line of keys/allowed_signers, read as OpenSSH's sshsig.c reads
    it. A line OpenSSH would refuse keeps its reason in self.invalid; ssh-keygen
    itself, given the line as committed, decides every signature."""

    def __init__(self, number, line):
        self.number, self.line = number, line
        self.principals, self.options, self.invalid = [], {}, None
        principals, rest = first_word(line.lstrip(WHITESPACE))
        if principals is None or rest is None:
            raise Refused(f"{KEYS} line {number} holds no key: {shown(line)}")
        # OpenSSH's match_pattern_list splits the principals at commas.
        self.principals = principals.split(",")
        words = rest.split()
        if not (len(words) >= 2 and KEY_TYPE.fullmatch(words[0])):
            end = options_end(rest)
            words = rest[end:].split() if end is not None else []
            if end is None or not (len(words) >= 2 and KEY_TYPE.fullmatch(words[0])):
                raise Refused(f"{KEYS} line {number} holds no key: {shown(line)}")
            try:
                self.options = read_options(rest[:end])
            except Refused as error:
                self.invalid = f"OpenSSH refuses its options: {error}"
        self.type, self.body = words[0], words[1]
        self.retired = "valid-before" in self.options

    def public(self):
        return f"{self.type} {self.body}"

    def namespaces(self):
        value = self.options.get("namespaces")
        return None if value is None else value.split(",")

    def problem(self, principal=None):
        """Why this line does not let its key sign releases, or None."""
        if self.invalid:
            return f"{KEYS} line {self.number}: {self.invalid}"
        if "cert-authority" in self.options:
            return (f"{KEYS} line {self.number} is a certificate authority line "
                    "(cert-authority): the release takes plain key lines only")
        if principal and principal not in self.principals:
            return (f"{KEYS} line {self.number} lists the key for "
                    f"{shown(','.join(self.principals))}, not {principal}")
        if any(re.search(r"[*?!]", p) for p in self.principals) or len(self.principals) != 1 \
                or not re.fullmatch(SIGNER, self.principals[0]):
            return (f"{KEYS} line {self.number}: the principal {','.join(self.principals)!r} is "
                    f"not one plain name ({SIGNER})")
        if self.namespaces() is not None and NAMESPACE not in self.namespaces():
            return (f"{KEYS} line {self.number} allows the key the namespaces "
                    f"{shown(self.options['namespaces'])}, not {NAMESPACE}")
        return None


def read_keys(data, where=KEYS, lenient=False):
    """[Key] of an allowed_signers file as bytes (comments and blanks left
    out), read within its bounds. A file over them, one that is not UTF-8,
    or a line that holds no key (as OpenSSH refuses it; lenient: left out)
    is refused by name."""
    lines = data.count(b"\n") + (not data.endswith(b"\n") and bool(data))
    if len(data) > KEYS_BYTES or lines > KEYS_LINES:
        raise Refused(f"{where} is larger than a keys file may be ({KEYS_BYTES >> 20} MiB, "
                      f"{KEYS_LINES:,} lines): it is not read")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise Refused(f"{where} line {line} is not UTF-8 text: it is not read")
    keys = []
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if line and not line.startswith("#"):
            try:
                keys.append(Key(number, line))
            except Refused:
                if not lenient:
                    raise
    return keys


def current_keys(commit="HEAD"):
    """The keys of the repository's keys/allowed_signers as committed (at
    HEAD, or at a commit: the log's)."""
    where = f"{KEYS} at commit {commit}" if commit != "HEAD" else KEYS
    # Its size first: a file over the bound is never read into memory.
    status, size = repo.git("cat-file", "-s", f"{commit}:{KEYS}")
    if status == 0 and size.strip().isdigit() and int(size) > KEYS_BYTES:
        raise Refused(f"{where} is larger than a keys file may be ({KEYS_BYTES >> 20} MiB, "
                      f"{KEYS_LINES:,} lines): it is not read")
    data = git_blob(f"{commit}:{KEYS}")
    if data is None:
        raise Refused(f"no {KEYS} at commit {commit} of this repository ({repo.SOURCES})")
    no_cr(data, KEYS)
    return read_keys(data, where)


def fingerprint(public_key):
    """'SHA256:...' of a public key ('TYPE BASE64')."""
    with tempfile.NamedTemporaryFile("w", suffix=".pub") as f:
        f.write(public_key + "\n")
        f.flush()
        status, output = keygen("-l", "-f", f.name)
    found = re.search(r"(SHA256:\S+)", output or "")
    if status != 0 or not found:
        raise Refused(f"not a public key: {public_key[:40]}...")
    return found.group(1)


def ssh_verify(lines, signer, sums, signature, at=None):
    """The fingerprint ssh-keygen -Y verify names for a signature over sums
    by signer, against allowed_signers lines as given, now (or at the time
    at, seconds since the epoch); or None with ssh-keygen's words."""
    with tempfile.TemporaryDirectory() as work:
        allowed, sig = os.path.join(work, "allowed_signers"), os.path.join(work, "sig")
        with open(allowed, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        with open(sig, "wb") as f:
            f.write(signature)
        when = [] if at is None else [
            "-Overify-time=" + time.strftime("%Y%m%d%H%M%S", time.gmtime(at))]
        status, output = keygen("-Y", "verify", "-f", allowed, "-I", signer, "-n", NAMESPACE,
                                "-s", sig, *when, stdin=sums)
    found = re.search(r'^Good "' + NAMESPACE + r'" signature for ' + re.escape(signer) +
                      r" with \S+ key (SHA256:\S+)$", output or "", re.MULTILINE)
    if status != 0 or not found:
        return None, (output or "").replace(allowed, KEYS).strip()
    return found.group(1), None


def check_signature(keys, signer, sums, signature, at=None):
    """(fingerprint, Key) of the plain line for signer whose key made
    signature over sums, as ssh-keygen -Y verify takes it from the file's
    lines as committed (their dates, options and order OpenSSH's to read),
    now or at the time at. Refused with ssh-keygen's words otherwise."""
    usable = [key for key in keys if key.problem(signer) is None]
    if not usable:
        raise Refused(f"{KEYS} has no usable key for {signer}")
    print_of, said = ssh_verify([key.line for key in keys], signer, sums, signature, at)
    if print_of is None:
        raise Refused(f"does not verify with {signer}'s keys in {KEYS}: {shown(said, 300)}")
    found = [key for key in usable if fingerprint(key.public()) == print_of]
    if not found:
        raise Refused(f"verifies with {print_of}, which no plain line of {KEYS} lists for "
                      f"{signer}")
    return print_of, found[0]


def public_key(key):
    """The public key ('TYPE BASE64') of a private key file, or of a .pub
    file (whose private part ssh-agent holds)."""
    if key.endswith(".pub"):
        with open(key, encoding="utf-8") as f:
            text = f.read()
    else:
        status, text = keygen("-y", "-P", "", "-f", key)
        if status != 0:
            if re.search(r"incorrect passphrase|passphrase", text):
                raise Refused(
                    f"{key} has a passphrase, which the release does not ask for: load the key "
                    f"into ssh-agent (ssh-add {key}) and give its public part ({key}.pub)")
            raise Refused(f"cannot read the public part of {key}: {shown(text.strip(), 300)}")
    parts = text.split()
    if len(parts) < 2:
        raise Refused(f"{key}: no public key in it")
    return f"{parts[0]} {parts[1]}"


def signer_of(key):
    """(principal, fingerprint) under which the key may sign releases now, or
    Refused naming why not: not listed, listed for another use, retired."""
    if not os.path.isfile(key):
        raise Refused(f"no key file {key}")
    if (os.path.realpath(key) + os.sep).startswith(os.path.realpath(repo.SOURCES) + os.sep):
        raise Refused(f"the signing key {key} lies inside the sources; keep it outside, so "
                      "that it never enters the repository")
    public = public_key(key)
    print_of = fingerprint(public)
    lines = [k for k in current_keys() if k.body == public.split()[1]]
    if not lines:
        raise Refused(f"the key {print_of} is not in {KEYS}: add it there in a commit of its "
                      "own first (release-tools/README.md, Keys, signatures and the log)")
    usable = [k for k in lines if k.problem() is None]
    if not usable:
        raise Refused(f"the key {print_of} cannot sign releases: "
                      + "; ".join(k.problem() for k in lines))
    current = [k for k in usable if not k.retired]
    if not current:
        raise Refused(f"the key {print_of} is retired ({KEYS} line {usable[0].number} has "
                      f"valid-before=\"{usable[0].options['valid-before']}\"): its signatures "
                      "made from now on count for nothing; sign with a current key")
    principals = sorted({k.principals[0] for k in current})
    if len(principals) > 1:
        raise Refused(f"the key {print_of} is listed for {', '.join(principals)}: one key, "
                      "one signer")
    return principals[0], print_of



def may_sign(key):
    """Refuses, before anything is built, a key that cannot sign now."""
    signer, print_of = signer_of(key)
    with tempfile.TemporaryDirectory() as work:
        probe = os.path.join(work, "probe")
        with open(probe, "w") as f:
            f.write("qm2 may-sign\n")
        status, output = keygen("-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, probe)
        if status != 0:
            raise Refused(f"ssh-keygen cannot sign with {key}: {output.strip()}")
        # Whether the key may sign now (its dates, its options) is
        # ssh-keygen's to say, from the file as committed.
        with open(probe, "rb") as f, open(probe + ".sig", "rb") as g:
            data, signature = f.read(), g.read()
        try:
            check_signature(current_keys(), signer, data, signature)
        except Refused as error:
            raise Refused(f"the key {print_of} cannot sign now: its signature {error}")
    return signer, print_of




def sign(key, dist, offered=None):
    """Signs dist's SHA256SUMS after every check a rebuild makes, and
    offered(release) where given (that the archive offers the recorded
    versions), and keeps the signature only if it verifies with the
    repository's keys."""
    release = Release(dist)
    check(release)
    signer, _ = may_sign(key)
    if offered:
        offered(release)
    target = os.path.join(dist, signature_name(signer))
    with tempfile.TemporaryDirectory() as work:
        sums = os.path.join(work, SUMS)
        with open(sums, "wb") as f:
            f.write(release.sums)
        status, output = keygen("-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, sums)
        if status != 0:
            raise Refused(f"ssh-keygen -Y sign failed: {output.strip()}")
        with open(sums + ".sig", "rb") as f:
            signature = f.read()
    print_of, _ = check_signature(current_keys(), signer, release.sums, signature)
    release.dir.write(signature_name(signer), signature)
    return target, signer, print_of
