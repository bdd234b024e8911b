"""Test certificate authority and server certificate for the emulator.

The device's TLS stack matches host names against DNS names, so the server
certificate names DNS:localhost; IP 127.0.0.1 is added for other clients.
The CA is kept in the state directory and reused while it is valid, so a
device that was given it keeps trusting the emulator across restarts.
"""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_CERT = "ca.pem"
CA_KEY = "ca.key"
SERVER_CERT = "server.pem"
SERVER_KEY = "server.key"


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _write(path, data, private=False):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def _load_valid_ca(cert_path, key_path):
    if not (os.path.exists(cert_path) and os.path.exists(key_path)):
        return None
    try:
        with open(cert_path, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(key_path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    except (ValueError, OSError):
        return None
    now = datetime.datetime.utcnow()
    if cert.not_valid_after - now < datetime.timedelta(days=2):
        return None
    return cert, key


def ensure(state_dir, ca_cert_path=None, ca_key_path=None):
    """Makes (or reuses) the CA and issues a fresh server certificate.
    A CA given from outside (one the device was built to trust) is used
    instead and copied into the state directory.
    Returns the paths (ca, server certificate, server key)."""
    now = datetime.datetime.utcnow()
    if ca_cert_path:
        loaded = _load_valid_ca(ca_cert_path, ca_key_path or "")
        if not loaded:
            raise RuntimeError("CA %s with key %s cannot be used (missing, unreadable or expiring)" %
                               (ca_cert_path, ca_key_path))
        _write(os.path.join(state_dir, CA_KEY), _pem_key(loaded[1]), private=True)
        _write(os.path.join(state_dir, CA_CERT), loaded[0].public_bytes(serialization.Encoding.PEM))
    else:
        loaded = _load_valid_ca(os.path.join(state_dir, CA_CERT), os.path.join(state_dir, CA_KEY))
    if loaded:
        ca_cert, ca_key = loaded
    else:
        ca_key = _key()
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "door-station test cloud CA")])
        ca_cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                content_commitment=False, key_encipherment=False,
                                                data_encipherment=False, key_agreement=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
                   .sign(ca_key, hashes.SHA256()))
        _write(os.path.join(state_dir, CA_KEY), _pem_key(ca_key), private=True)
        _write(os.path.join(state_dir, CA_CERT), ca_cert.public_bytes(serialization.Encoding.PEM))
    srv_key = _key()
    srv_cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
                .issuer_name(ca_cert.subject).public_key(srv_key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=825))
                .add_extension(x509.SubjectAlternativeName([
                    x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
    _write(os.path.join(state_dir, SERVER_KEY), _pem_key(srv_key), private=True)
    _write(os.path.join(state_dir, SERVER_CERT), srv_cert.public_bytes(serialization.Encoding.PEM))
    return (os.path.join(state_dir, CA_CERT), os.path.join(state_dir, SERVER_CERT),
            os.path.join(state_dir, SERVER_KEY))
