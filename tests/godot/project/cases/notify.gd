# The desktop sends command results nobody asked for.
extends Reference


func cases():
	return ["unsolicited_results_are_notifications"]


func unsolicited_results_are_notifications(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	if not yield(t.wait_for(r, "desktop_notification_received", 2), "completed"):
		return
	var first = r.named("desktop_notification_received")[0][0]
	t.check_same(first.keys(), ["request_id", "success", "code", "message", "content_json", "content_bytes"], "keys")
	t.check(first.request_id != "", "a request id nobody awaits: " + first.request_id)
	t.check_same(typeof(first.content_bytes), TYPE_RAW_ARRAY, "content_bytes type")
	t.check_same(r.named("desktop_notification_received")[1][0].request_id, "feedfacefeedfacefeedfacefeedface",
		"the named request id")
	t.check_same(r.count("command_completed"), 0, "no command_completed")
