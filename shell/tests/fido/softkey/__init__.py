"""A software CTAP2 security key for the shell's tests, reached over UNIX sockets."""
