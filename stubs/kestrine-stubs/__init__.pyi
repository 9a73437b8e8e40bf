# Types of the extension module kestrine, for type checkers: a stub-only package (PEP 561)
# installed beside the module by the same wheel. tests/test_stubs.py and stubtest keep it in step
# with the module.
from typing import Final, TypedDict, final, type_check_only

__all__ = [
    "__version__",
    "ige256_encrypt",
    "ige256_decrypt",
    "ctr256_encrypt",
    "ctr256_decrypt",
    "cbc256_encrypt",
    "cbc256_decrypt",
    "runtime_info",
    "Ctr256",
    "Ige256",
]

__version__: Final[str]

# The dict runtime_info() returns; a name for type checkers only.
@type_check_only
class RuntimeInfo(TypedDict):
    version: str
    crate_version: str
    implementation: str
    aesni: bool

# Every argument is bytes or a subclass of bytes: bytearray, memoryview and str are refused.
def ige256_encrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """Encrypt bytes with AES-256-IGE."""

def ige256_decrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """Decrypt bytes with AES-256-IGE."""

def ctr256_encrypt(data: bytes, key: bytes, iv: bytes, state: bytes) -> bytes:
    """Encrypt bytes with AES-256-CTR."""

def ctr256_decrypt(data: bytes, key: bytes, iv: bytes, state: bytes) -> bytes:
    """Decrypt bytes with AES-256-CTR."""

def cbc256_encrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """Encrypt bytes with AES-256-CBC."""

def cbc256_decrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """Decrypt bytes with AES-256-CBC."""

def runtime_info() -> RuntimeInfo:
    """Return compact runtime metadata useful for support and diagnostics."""

@final
class Ctr256:
    """Stateful AES-256-CTR stream cipher."""

    def __new__(cls, key: bytes, iv: bytes) -> Ctr256: ...
    def update(self, data: bytes) -> bytes:
        """Encrypt or decrypt the next chunk of a CTR stream."""

@final
class Ige256:
    """Stateful AES-256-IGE stream cipher."""

    def __new__(cls, key: bytes, iv: bytes) -> Ige256: ...
    def encrypt(self, data: bytes) -> bytes:
        """Encrypt the next block-aligned chunk with AES-256-IGE."""

    def decrypt(self, data: bytes) -> bytes:
        """Decrypt the next block-aligned chunk with AES-256-IGE."""
