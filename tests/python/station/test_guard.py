"""Who may change what the station does: its own page only (Origin and Host), JSON bodies only,
and off the default loopback address only with the token, kept in a strict cookie."""

import unittest
import urllib.request

from station_harness import StationHarness

EVIL = "http://evil.example"


class OwnPageOnlyTest(unittest.TestCase):
    """A station on 127.0.0.1 without a token: the checks that hold for every station."""

    @classmethod
    def setUpClass(cls):
        cls.bench = StationHarness()
        cls.bench.add_sim(5)
        cls.bench.start("--ports", "5")

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()

    def test_posts_from_elsewhere_are_refused(self):
        b = self.bench
        port = b.host.rsplit(":", 1)[1]
        # each case would switch the automatic mode on; none may
        cases = [
            ("another site", {"Origin": EVIL}, None, 403),
            ("another site on the same port", {"Origin": "http://evil.example:%s" % port}, None, 403),
            ("no Origin", {"Origin": None}, None, 403),
            ("Origin null (a sandboxed frame)", {"Origin": "null"}, None, 403),
            ("the right host, another port", {"Origin": "http://127.0.0.1:1"}, None, 403),
            ("https of the right host", {"Origin": "https://" + b.host}, None, 403),
            ("another name for this address (DNS rebinding)",
             {"Host": "evil.example:%s" % port, "Origin": "http://evil.example:%s" % port}, None, 403),
            ("a form's body", {"Content-Type": "application/x-www-form-urlencoded"}, b"on=true", 403),
            ("plain text that is JSON", {"Content-Type": "text/plain"}, b'{"on": true}', 403),
            ("JSON that is not an object", {}, b"[true]", 400),
            ("a body that is not JSON", {}, b"on", 400),
        ]
        for what, headers, raw, status in cases:
            with self.subTest(what):
                r = b.post("/api/auto", {"on": True}, headers, raw)
                self.assertEqual(r.status, status, r.body)
                self.assertIn("error", r.json())
        self.assertFalse(b.state()["auto"])
        # the page's own request, by either loopback name
        self.assertEqual(b.post("/api/auto", {"on": False}).status, 200)
        local = "localhost:%s" % port
        self.assertEqual(b.post("/api/auto", {"on": False}, {"Host": local, "Origin": "http://" + local}).status, 200)

    def test_a_host_of_another_name_is_refused_on_every_request(self):
        b = self.bench
        port = b.host.rsplit(":", 1)[1]
        for path in ("/", "/api/state", "/api/history.csv", "/static/station.js"):
            with self.subTest(path):
                self.assertEqual(b.get(path, {"Host": "rebound.example:%s" % port}).status, 403)
                self.assertEqual(b.get(path).status, 200)
        self.assertEqual(b.get("/api/state", {"Host": "127.0.0.1:1"}).status, 403)

    def test_no_token_is_asked_on_the_loopback_and_the_page_refuses_frames(self):
        b = self.bench
        self.assertEqual(b.get("/api/state").status, 200)
        page = b.get("/")
        self.assertIn("frame-ancestors 'none'", page.headers["Content-Security-Policy"])
        self.assertEqual(page.headers["X-Content-Type-Options"], "nosniff")

    def test_image_names_that_leave_the_folder_are_refused(self):
        b = self.bench
        for name in ("../images/loader.hex", b.images + "/loader.hex", "/etc/passwd"):
            with self.subTest(name):
                r = b.post("/api/images", {"loader": name, "firmware": "firmware.hex"})
                self.assertEqual(r.status, 400, r.body)
        self.assertIsNone(b.state()["images"])


class TokenTest(unittest.TestCase):
    def setUp(self):
        self.bench = StationHarness()
        self.addCleanup(self.bench.close)

    def check_token_needed(self, b):
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Cookie": "ostrana_station_%s=wrong" % b.port()}):
            with self.subTest(headers=headers):
                self.assertEqual(b.get("/api/state", headers).status, 401)
                self.assertEqual(b.get("/api/history.jsonl", headers).status, 401)
                self.assertEqual(b.post("/api/start", {}, headers).status, 401)
        self.assertEqual(b.get("/").status, 200)  # the page loads, to ask for the token
        self.assertEqual(b.get("/api/state", {"Authorization": "Bearer " + b.token}).status, 200)

    def test_a_given_token_is_needed_even_on_127_0_0_1_and_kept_in_a_strict_cookie(self):
        b = self.bench
        token = "sesame 4711; x=\"y\""  # any text, cookie syntax too
        b.start("--token", token)
        self.assertEqual(b.token, token)
        self.check_token_needed(b)
        wrong = b.post("/api/login", {"token": "sesame"})
        self.assertEqual(wrong.status, 401)
        self.assertIsNone(wrong.headers.get("Set-Cookie"))
        self.assertEqual(b.post("/api/login", {"token": token}, {"Origin": EVIL}).status, 403)
        right = b.post("/api/login", {"token": token})
        self.assertEqual(right.status, 200)
        cookie = right.headers["Set-Cookie"]
        name_value = cookie.split(";")[0]
        name, value = name_value.split("=", 1)
        self.assertEqual(name, "ostrana_station_%d" % b.port())
        self.assertNotIn("sesame", value)  # the jar does not hold the token
        flags = {f.strip().lower() for f in cookie.split(";")[1:]}
        self.assertTrue({"httponly", "samesite=strict", "path=/"} <= flags, cookie)
        self.assertEqual(b.get("/api/state", {"Cookie": name_value}).status, 200)
        with urllib.request.urlopen(urllib.request.Request(b.url + "/api/events", headers={"Cookie": name_value}),
                                    timeout=10) as stream:
            self.assertEqual(stream.readline().strip(), b"event: state")

    def test_a_token_that_is_easily_guessed_is_refused_at_start(self):
        with self.assertRaisesRegex(AssertionError, "at least 8 characters"):
            self.bench.start("--token", "1234")

    def test_another_address_gets_a_random_token_printed(self):
        b = self.bench
        b.start(listen="127.0.0.2")
        self.assertTrue(b.url.startswith("http://127.0.0.2:"), b.url)
        self.assertGreaterEqual(len(b.token), 16)
        self.check_token_needed(b)

    def test_every_address_answers_to_this_machine_s_names_only(self):
        b = self.bench
        b.start(listen="0.0.0.0")
        self.assertGreaterEqual(len(b.token), 16)
        self.check_token_needed(b)  # by the name printed: the host name
        auth = {"Authorization": "Bearer " + b.token}
        for host in ("127.0.0.1", "localhost"):
            self.assertEqual(b.get("/api/state", dict(auth, Host="%s:%d" % (host, b.port()))).status, 200)
        self.assertEqual(b.get("/api/state", dict(auth, Host="evil.example:%d" % b.port())).status, 403)


if __name__ == "__main__":
    unittest.main()
