#!/usr/bin/env python3
"""The signers' keys and their signatures: keys/allowed_signers read as
OpenSSH reads it, a key's fingerprint, a signature checked against the
keys, the key that may sign now, and signing a release's SHA256SUMS.
"""
import datetime
import os
import re
import tempfile

import repo
from published import SIGNER, SUMS, Refused, Release, no_cr, run, signature_name
from repo import KEYS, check, git_blob

# The team's principal, and the one namespace every signature is made for.
PRINCIPAL = "quillmarsh-mod-team"
NAMESPACE = "file"



# Keys. keys/allowed_signers is OpenSSH's allowed_signers file: PRINCIPALS
# [OPTIONS] TYPE KEY [COMMENT] a line. The release uses plain key lines, one
# principal a line, for the namespace "file"; a retired key keeps its line
# and gains valid-before. What else the form allows (certificate authority
# lines, patterns) is named and not used.

class Key:
    def __init__(self, number, line):
        self.number, self.line = number, line
        words = re.findall(r'(?:[^\s"]|"[^"]*")+', line)
        self.principals = [p.strip('"') for p in words[0].split(",")] if words else []
        self.options = {}
        rest = words[1:]
        if rest and not re.fullmatch(r"(?:ssh|ecdsa|sk)-\S+", rest[0]):
            for option in re.findall(r'(?:[^,"]|"[^"]*")+', rest[0]):
                name, _, value = option.partition("=")
                self.options[name.lower()] = value.strip('"')
            rest = rest[1:]
        if len(rest) < 2 or not re.fullmatch(r"(?:ssh|ecdsa|sk)-\S+", rest[0]):
            raise Refused(f"{KEYS} line {number} holds no key: {line}")
        self.type, self.body = rest[0], rest[1]
        self.retired = "valid-before" in self.options

    def public(self):
        return f"{self.type} {self.body}"

    def namespaces(self):
        value = self.options.get("namespaces")
        return None if value is None else value.split(",")

    def problem(self, principal=None):
        """Why this line does not let its key sign releases, or None."""
        if "cert-authority" in self.options:
            return (f"{KEYS} line {self.number} is a certificate authority line "
                    "(cert-authority): the release takes plain key lines only")
        if principal and principal not in self.principals:
            return (f"{KEYS} line {self.number} lists the key for "
                    f"{', '.join(self.principals)}, not {principal}")
        if any(re.search(r"[*?!]", p) for p in self.principals) or len(self.principals) != 1 \
                or not re.fullmatch(SIGNER, self.principals[0]):
            return (f"{KEYS} line {self.number}: the principal {','.join(self.principals)!r} is "
                    f"not one plain name ({SIGNER})")
        if self.namespaces() is not None and NAMESPACE not in self.namespaces():
            return (f"{KEYS} line {self.number} allows the key the namespaces "
                    f"{self.options['namespaces']!r}, not {NAMESPACE}")
        return None


def read_keys(text, where=KEYS):
    """[Key] of an allowed_signers text (comments and blanks left out)."""
    keys = []
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if line and not line.startswith("#"):
            keys.append(Key(number, line))
    return keys


def current_keys():
    """The keys of the repository's keys/allowed_signers as committed at HEAD."""
    data = git_blob(f"HEAD:{KEYS}")
    if data is None:
        raise Refused(f"no {KEYS} at this repository's HEAD ({repo.SOURCES})")
    no_cr(data, KEYS)
    return read_keys(data.decode("utf-8"))


def fingerprint(public_key):
    """'SHA256:...' of a public key ('TYPE BASE64')."""
    with tempfile.NamedTemporaryFile("w", suffix=".pub") as f:
        f.write(public_key + "\n")
        f.flush()
        status, output = run("ssh-keygen", "-l", "-f", f.name)
    found = re.search(r"(SHA256:\S+)", output or "")
    if status != 0 or not found:
        raise Refused(f"not a public key: {public_key[:40]}...")
    return found.group(1)


def check_signature(keys, signer, sums, signature):
    """The fingerprint of the key among keys (plain lines for signer, their
    dates left out: when a signature counts is the log's to say) that made
    signature over sums, or Refused with ssh-keygen's words."""
    lines = [f'{signer} namespaces="{NAMESPACE}" {key.public()}' for key in keys
             if key.problem(signer) is None]
    if not lines:
        raise Refused(f"{KEYS} has no usable key for {signer}")
    with tempfile.TemporaryDirectory() as work:
        allowed, sig = os.path.join(work, "allowed_signers"), os.path.join(work, "sig")
        with open(allowed, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        with open(sig, "wb") as f:
            f.write(signature)
        status, output = run("ssh-keygen", "-Y", "verify", "-f", allowed, "-I", signer,
                             "-n", NAMESPACE, "-s", sig, stdin=sums)
    found = re.search(r'^Good "' + NAMESPACE + r'" signature for ' + re.escape(signer) +
                      r" with \S+ key (SHA256:\S+)", output or "", re.MULTILINE)
    if status != 0 or not found:
        raise Refused(f"does not verify with {signer}'s keys in {KEYS}: {output.strip()}")
    return found.group(1)


def public_key(key):
    """The public key ('TYPE BASE64') of a private key file, or of a .pub
    file (whose private part ssh-agent holds)."""
    if key.endswith(".pub"):
        with open(key, encoding="utf-8") as f:
            text = f.read()
    else:
        status, text = run("ssh-keygen", "-y", "-P", "", "-f", key)
        if status != 0:
            if re.search(r"incorrect passphrase|passphrase", text):
                raise Refused(
                    f"{key} has a passphrase, which the release does not ask for: load the key "
                    f"into ssh-agent (ssh-add {key}) and give its public part ({key}.pub)")
            raise Refused(f"cannot read the public part of {key}: {text.strip()}")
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
    today = datetime.date.today().strftime("%Y%m%d")
    after = current[0].options.get("valid-after", "")[:8]
    if after and after > today:
        raise Refused(f"the key {print_of} is not valid yet ({KEYS} line {current[0].number} "
                      f"has valid-after=\"{current[0].options['valid-after']}\")")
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
        status, output = run("ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, probe)
        if status != 0:
            raise Refused(f"ssh-keygen cannot sign with {key}: {output.strip()}")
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
        status, output = run("ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, sums)
        if status != 0:
            raise Refused(f"ssh-keygen -Y sign failed: {output.strip()}")
        with open(sums + ".sig", "rb") as f:
            signature = f.read()
    print_of = check_signature(current_keys(), signer, release.sums, signature)
    release.dir.write(signature_name(signer), signature)
    return target, signer, print_of
