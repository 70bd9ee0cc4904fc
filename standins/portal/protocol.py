#!/usr/bin/env python3
"""The portal protocol of the test portal.

Decodes "kvl1" passwords, generates application-set documents for fixtures
and benchmarks, and answers the agent's application-set, resource and
reconnect requests from the settings in "protocol.json" of the
fixture folder (read again whenever it changes):

  users       {"name": {"password": "...", "domain": "..."}}: the accepted
              credentials (absent: every request is accepted)
  appdata     fixture file answering application-set requests
  reconnect   fixture file answering reconnect requests
  resource    fixture file answering resource requests
  error       an error identifier every request is answered with
  error_kind  "ResponseError" (below the root) or "ErrorId" (below the
              response element, the default)
  reconnect_header  value of the "REWD" header of reconnect answers

Failed credentials are answered with the error identifier
"failed-credentials". A request that is not one of these documents is left
to the fixtures.

Command line:
  protocol.py kvl1-decode TEXT...   prints each password (UTF-8), one a line
  protocol.py kvl1-encode PASSWORD  prints the "kvl1" text
  protocol.py appset COUNT          prints an application set of COUNT
                                    applications
"""

import json
import os
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ElementTree

# The one-byte constant of the "kvl1" chaining; the agent encodes with it.
KVL1_MASK = 0x3C


def kvl1_decode(text):
    """The password of a "kvl1" text (four letters per UTF-16 unit)."""
    if len(text) % 4:
        raise ValueError("kvl1 text of %d letters" % len(text))
    data = bytearray()
    chain = 0
    for i in range(0, len(text), 2):
        high = ord(text[i]) - ord("A")
        low = ord(text[i + 1]) - ord("A")
        if not (0 <= high < 16 and 0 <= low < 16):
            raise ValueError("kvl1 letter out of range")
        value = (high << 4) | low
        data.append(value ^ chain ^ KVL1_MASK)
        chain = value
    return data.decode("utf-16-le")


def kvl1_encode(password):
    out = []
    chain = 0
    for byte in password.encode("utf-16-le"):
        chain = chain ^ byte ^ KVL1_MASK
        out.append(chr(ord("A") + (chain >> 4)))
        out.append(chr(ord("A") + (chain & 15)))
    return "".join(out)


def generate_appset(count, publisher="Farm1"):
    """An application-set answer with `count` remote applications."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n',
             "<TarnelProtocol version=\"4.1\"><ResponseAppData><AppDataSet>\n"]
    for i in range(count):
        parts.append(
            "<AppData><InName>App%05d</InName><FName>Application %05d</FName>"
            "<ClientType>vex30</ClientType>"
            "<Details><Settings appisdisabled=\"false\"><Folder>Folder%d</Folder>"
            "<Description>Application number %d</Description>"
            "<AppInStartmenu value=\"true\" root=\"programs\">Apps</AppInStartmenu>"
            "<AppOnDesktop value=\"false\"/><PublisherName>%s</PublisherName></Settings>"
            "<FileType name=\"type%d\"><FileExtension>.t%d</FileExtension></FileType>"
            "<Icon>AAAA</Icon></Details></AppData>\n" % (i, i, i % 10, i, publisher, i, i))
    parts.append("</AppDataSet></ResponseAppData></TarnelProtocol>\n")
    return "".join(parts)


class Protocol:
    """Answers the agent's portal requests by the fixture folder's settings."""

    def __init__(self, root, control=None):
        self.root = root
        self.path = os.path.join(root, "protocol.json")
        # Requests are served on threads of their own: the stamp and the
        # settings read under it change together, so no request sees the new
        # stamp before its settings are whole.
        self.lock = threading.Lock()
        self.stamp = None
        self.settings = {}

    def _current(self):
        """The settings of the file as it is now, read again when it changed."""
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        with self.lock:
            if stamp == self.stamp:
                return self.settings
        # Read outside the lock: a request that arrives meanwhile reads the
        # file itself instead of waiting.
        settings = {}
        if stamp is not None:
            try:
                with open(self.path, "r", encoding="utf-8") as f:
                    settings = json.load(f)
            except FileNotFoundError:
                stamp = None
        with self.lock:
            self.stamp, self.settings = stamp, settings
        return settings

    def _credentials_ok(self, request, settings):
        users = settings.get("users")
        if users is None:
            return True
        credentials = request.find("Credentials")
        if credentials is None:
            return False
        if credentials.find("AnonymousUser") is not None:
            return "" in users
        name = credentials.findtext("UserName", "")
        user = users.get(name)
        if user is None:
            return False
        password = credentials.find("Password")
        if password is None:
            return user.get("password", "") == ""
        text = password.text or ""
        if password.get("encoding") == "kvl1":
            try:
                text = kvl1_decode(text)
            except ValueError:
                return False
        if text != user.get("password", ""):
            return False
        if "domain" in user and credentials.findtext("Domain", "") != user["domain"]:
            return False
        return True

    def _fixture(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def _error_document(self, root, response, error, settings):
        if settings.get("error_kind") == "ResponseError":
            body = "<%s version=\"4.1\"><ResponseError><ErrorId>%s</ErrorId></ResponseError></%s>" % (
                root, error, root)
        elif root == "QDAgentResourceRequest":
            body = "<ErrorId>%s</ErrorId>" % error
        else:
            body = "<%s version=\"4.1\"><%s><ErrorId>%s</ErrorId></%s></%s>" % (
                root, response, error, response, root)
        return '<?xml version="1.0" encoding="UTF-8"?>' + body

    def answer_request(self, body):
        """A rule for a request body (a raw document or an "xmlDocument=" form)."""
        if body.startswith(b"xmlDocument="):
            body = urllib.parse.unquote_to_bytes(body[len(b"xmlDocument="):].replace(b"+", b" "))
        if not body.lstrip().startswith(b"<"):
            return None
        return self.answer(body)

    def answer(self, document):
        """A rule for a request document, or None when it is not one of ours."""
        settings = self._current()
        try:
            root = ElementTree.fromstring(document)
        except ElementTree.ParseError:
            return None
        if root.tag == "TarnelProtocol" and root.find("RequestAppData") is not None:
            request, response, fixture = root.find("RequestAppData"), "ResponseAppData", "appdata"
        elif root.tag == "TarnelProtocol" and root.find("RequestReconnectSessionData") is not None:
            request, response, fixture = (root.find("RequestReconnectSessionData"),
                                          "ResponseReconnectSessionData", "reconnect")
        elif root.tag == "QDAgentResourceRequest":
            request, response, fixture = root, None, "resource"
        else:
            return None
        headers = []
        if fixture == "reconnect" and "reconnect_header" in settings:
            headers.append(["REWD", settings["reconnect_header"]])
        error = settings.get("error")
        if error is None and not self._credentials_ok(request, settings):
            error = "failed-credentials"
        if error is not None:
            body = self._error_document(root.tag, response, error, settings).encode("utf-8")
            return {"status": 200, "body_bytes": body, "headers": headers}
        name = settings.get(fixture)
        if name is None:
            return None
        return {"status": 200, "body_bytes": self._fixture(name), "headers": headers}


def main(argv):
    if len(argv) >= 2 and argv[1] == "kvl1-decode":
        for text in argv[2:]:
            sys.stdout.buffer.write(kvl1_decode(text).encode("utf-8") + b"\n")
        return 0
    if len(argv) == 3 and argv[1] == "kvl1-encode":
        print(kvl1_encode(argv[2]))
        return 0
    if len(argv) == 3 and argv[1] == "appset":
        sys.stdout.write(generate_appset(int(argv[2])))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
