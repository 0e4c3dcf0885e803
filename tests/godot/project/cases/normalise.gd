# configure's normalisation, seen through its effects. The driver points
# VANTREL_DESKTOP_PIPE_ENDPOINT at a pipe nobody serves and passes the real
# one as --endpoint: only the "dev" environment honours that override.
extends Reference


func cases():
	return ["dev_in_capitals_honours_the_override", "other_environments_ignore_the_override", "app_id_range"]


func dev_in_capitals_honours_the_override(t):
	var c = t.new_client()
	var r = t.record(c)
	c.configure(77, "DEV", false, false, t.option("endpoint"), "")
	if yield(t.attach(c, r), "completed"):
		t.check_same(c.get_current_session().app_id, 77, "attached app id")


func other_environments_ignore_the_override(t):
	for environment in [" dev", "dev ", "staging", "Preview", ""]:
		var c = t.new_client()
		var r = t.record(c)
		c.configure(77, environment, false, false, t.option("endpoint"), "")
		t.check_same(c.attach(), true, "attach starts the session worker")
		if not yield(t.wait_for(r, "sdk_error"), "completed"):
			return
		yield(t.wait_state(c, 0), "completed")
		t.check_same(r.count("desktop_attached"), 0, "environment '%s' never attaches" % environment)
		t.check(r.named("sdk_error")[0][0].code != "", "a connection error is reported")
		c.free()


func app_id_range(t):
	for bad in [0, -5, 4294967296, -4294967295]:
		var c = t.new_client()
		var r = t.record(c)
		c.configure(bad, "dev", false, false, t.option("endpoint"), "")
		t.check_same(c.attach(), false, "app id %d is not configured" % bad)
		c.poll_events()
		t.check_same(r.count("sdk_error"), 1, "one error for app id %d" % bad)
		if r.count("sdk_error") == 1:
			t.check_same(r.named("sdk_error")[0][0].code, "APP_ID_REQUIRED", "code for app id %d" % bad)
	var top = t.new_client()
	var rt = t.record(top)
	top.configure(4294967295, "dev", false, false, t.option("endpoint"), "")
	if yield(t.attach(top, rt), "completed"):
		t.check_same(top.get_current_session().app_id, 4294967295, "largest app id, never negative")
