# The simulator sends three anti-addiction changes; each arrives as two
# Dictionaries, a text that is no JSON object under "raw_json".
extends RefCounted


func cases() -> Array:
	return ["anti_addiction_dictionaries"]


func anti_addiction_dictionaries(t) -> void:
	var c: ZEQDesktopClient = t.ready_client(77)
	var r = t.record(c)
	if not await t.attach(c, r):
		return
	if not await t.wait_for(r, "anti_addiction_changed", 3):
		return
	var changes: Array = r.named("anti_addiction_changed")
	t.check_same(changes[0], [{"restricted": true, "minutesLeft": 30}, {}], "object status, empty event")
	t.check_same(changes[1], [{"raw_json": "not json"}, {"raw_json": "[1,2]"}], "raw texts")
	t.check_same(changes[2], [{"raw_json": "7"}, {"kind": "notice"}], "number status, object event")
