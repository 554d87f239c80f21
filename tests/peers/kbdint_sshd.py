# A scripted SSH server for the keyboard-interactive tests (Debian python3-paramiko). It
# refuses every password and plays one script per user name; each answer list it receives
# is appended to the log file as one JSON line {"user": ..., "answers": [...]}.
# Usage: python3 kbdint_sshd.py <port file> <log file>: it listens on a loopback port the
# system picks and then writes that port into <port file> (through a rename, so the file is
# never seen half-written).
#   user "passcode": round 1 asks a hidden "Verification code: ", a hidden "PASSCODE: " and
#     an echoed "Password (shown): "; round 2 a hidden "Password: "; success when the
#     PASSCODE and Password answers are "pw" and the others are empty.
#   user "rounds": four information requests in a row, then success.
#   user "keyonly": offers only "publickey".
import json
import os
import socket
import sys
import threading

import paramiko

port_path, log_path = sys.argv[1], sys.argv[2]
host_key = paramiko.ECDSAKey.generate()
log_lock = threading.Lock()


def log(record):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.user = ""
        self.round = 0
        self.answers = []

    def get_allowed_auths(self, username):
        if username == "keyonly":
            return "publickey"
        return "password,keyboard-interactive"

    def check_auth_password(self, username, password):
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if username == "keyonly":
            return paramiko.AUTH_FAILED
        self.user = username
        log({"user": username, "started": True})
        return self.next_query()

    def next_query(self):
        self.round += 1
        if self.user == "passcode" and self.round == 1:
            return paramiko.InteractiveQuery(
                "", "", ("Verification code: ", False), ("PASSCODE: ", False),
                ("Password (shown): ", True))
        if self.user == "passcode" and self.round == 2:
            return paramiko.InteractiveQuery("", "", ("Password: ", False))
        if self.user == "rounds" and self.round <= 4:
            return paramiko.InteractiveQuery("", "", ("Password: ", False))
        return None

    def check_auth_interactive_response(self, responses):
        log({"user": self.user, "round": self.round, "answers": list(responses)})
        self.answers += list(responses)
        query = self.next_query()
        if query is not None:
            return query
        if self.user == "passcode" and self.answers != ["", "pw", "", "pw"]:
            return paramiko.AUTH_FAILED
        return paramiko.AUTH_SUCCESSFUL


def serve(conn):
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=Server())
        while transport.is_active():
            transport.join(1)
    except Exception:
        pass
    finally:
        transport.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(port_path + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_path + ".tmp", port_path)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
