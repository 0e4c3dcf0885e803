# The desktop sends two anti-addiction changes after the attach.
extends Reference


func cases():
	return ["anti_addiction_dictionaries"]


func anti_addiction_dictionaries(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	if not yield(t.wait_for(r, "anti_addiction_changed", 3), "completed"):
		return
	var changes = r.named("anti_addiction_changed")
	# A JSON object is parsed; an empty text gives an empty Dictionary.
	t.check_same(changes[0], [{"restricted": true, "minutesLeft": 30}, {}], "object status, empty event")
	# Text that is not JSON, and JSON that is no object, arrive as {"raw_json": text}.
	t.check_same(changes[1], [{"raw_json": "not json"}, {"raw_json": "[1,2]"}], "raw texts")
	t.check_same(changes[2], [{"raw_json": "7"}, {"kind": "notice"}], "number status, object event")
