from conftest import Reply


def test_sends_the_message_and_prints_the_answer(run_tool, relay):
    relay.script(Reply(202, b'  {"id":"m-1"}\n'))
    out = run_tool("-key", "K", "-service", "ops", "-message", "Disk full", "-url", relay.url())
    assert (out.status, out.stdout, out.stderr) == (0, b'{"id":"m-1"}\n', b"")
    [req] = relay.requests
    assert (req.method, req.path) == ("POST", "/v1/send")
    assert req.headers["authorization"] == "Bearer K"
    assert req.headers["content-type"] == "application/json"
    assert req.body == b'{"service":"ops","message":"Disk full"}'
