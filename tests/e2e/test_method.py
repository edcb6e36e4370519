"""The cipher method check at start-up: a name outside the method table ends
the program with status 1 before any port is opened; an empty one is the
default method."""


import pytest

import harness


@pytest.mark.parametrize("args,config,method", [
    # Names are exact: letter case counts.
    (["-m", "AES-256-CFB", "-p", "1", "-k", "x"], None, "AES-256-CFB"),
    # From the file, including surrounding spaces kept as they are.
    ([], {"server_port": 1, "password": "x", "method": "rc4"}, "rc4"),
    ([], {"server_port": 1, "password": "x", "method": " salsa20"}, " salsa20"),
    # Checked before the port table: no port or password needed to get here.
    (["-m", "bogus"], None, "bogus"),
])
def test_unsupported_method_exits_before_listening(server_bin, tmp_path, args, config, method):
    if config is not None:
        harness.write_config(tmp_path, config)
    r = harness.run_server(args, cwd=tmp_path)
    assert r.returncode == 1, r
    assert r.stderr == f"Unsupported encryption method: {method}\n"
    assert r.stdout == ""  # nothing logged: no listener started


@pytest.mark.parametrize("file_method,option,ok", [
    ("", None, True),                   # empty: the default aes-256-cfb
    ("no-such-method", "chacha20", True),  # the option wins over the file
    ("chacha20-ietf", "CHACHA20-IETF", False),
])
def test_method_from_file_and_option(start_server, server_bin, tmp_path, free_port, file_method, option, ok):
    cfg = harness.write_config(tmp_path, {"server_port": free_port(), "password": "pw", "method": file_method})
    args = ["-c", cfg] + (["-m", option] if option else [])
    if not ok:
        r = harness.run_server(args, cwd=tmp_path)
        assert (r.returncode, r.stderr) == (1, f"Unsupported encryption method: {option}\n")
        return
    s = start_server(args, cwd=tmp_path)
    s.wait_signal_wait()
    assert s.alive()
    assert not any("Unsupported" in line for line in s.lines("stderr"))
