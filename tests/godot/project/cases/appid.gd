# Where the application id comes from: the driver runs this group with
# different command lines and environments and says what to expect.
extends Reference


func cases():
	return ["resolves_app_id"]


func resolves_app_id(t):
	var expected = int(t.option("expect-app-id", "0"))
	var c = t.new_client()
	var r = t.record(c)
	c.configure(int(t.option("configured-app-id", "0")), "prod", false, false, "", "")
	if expected == 0:
		t.check_same(c.attach(), false, "attach without a valid app id")
		c.poll_events()
		t.check_same(r.names(), ["sdk_error"], "signals")
		if r.count("sdk_error") == 1:
			t.check_same(r.named("sdk_error")[0][0].code, "APP_ID_REQUIRED", "error code")
		yield(t.frame(), "completed")
		return
	if yield(t.attach(c, r), "completed"):
		t.check_same(r.named("desktop_attached")[0][0].app_id, expected, "app id the desktop received")
