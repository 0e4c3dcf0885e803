# The offline achievement outbox: calls made before the desktop is attached
# are kept in a file under user:// and reach the desktop once it is.
extends Reference

const SIM_EVENT_LOG = 1000  # the desktop simulator's list of the event ids it received


func cases():
	return [
		"unlock_before_attach_arrives_once", "calls_just_before_quitting_arrive_next_run",
		"paths_outside_user_data_are_refused", "damaged_file_is_reported_and_kept",
	]


func _fresh_path(name):
	var path = "user://zeq-outbox-tests/%s.dat" % name
	var dir = Directory.new()
	if dir.file_exists(path):
		dir.remove(path)
	return path


# The event ids the desktop received, with how often each came.
func _desktop_events(t, c, r):
	var id = c.send_command(SIM_EVENT_LOG, 0, "", PoolByteArray())
	if not yield(t.wait_for_results(r, [id]), "completed"):
		return {}
	return t.parse_json(r.result_for(id).content_json).get("events", {})


func unlock_before_attach_arrives_once(t):
	var c = t.attached_ready_client()
	var r = t.record(c)
	t.check_same(c.configure_outbox(true, _fresh_path("early")), true, "configure_outbox")
	var unlock_id = c.unlock_achievement("first_steps", "evt-early-1", 0, 0)
	var progress_id = c.report_achievement_progress("collector", 0.25, "", "evt-early-2", 1700000000, 0)
	t.check(t.is_identifier(unlock_id), "unlock accepted before attach: " + str(unlock_id))
	t.check(t.is_identifier(progress_id), "progress accepted before attach: " + str(progress_id))
	c.poll_events()
	t.check_same(r.named("sdk_error"), [], "no error before attach")
	if not yield(t.attach(c, r), "completed"):
		return
	if not yield(t.wait_for_results(r, [unlock_id, progress_id]), "completed"):
		return
	var unlocked = r.result_for(unlock_id)
	t.check_same(unlocked.success, true, "unlock succeeded")
	t.check_same(t.parse_json(unlocked.content_json).eventId, "evt-early-1", "the event id of the call")
	t.check_same(r.result_for(progress_id).success, true, "progress succeeded")
	var events = yield(_desktop_events(t, c, r), "completed")
	t.check_same(events.get("evt-early-1"), 1.0, "the unlock reached the desktop once")
	t.check_same(events.get("evt-early-2"), 1.0, "the progress report reached the desktop once")
	# The replay came before the first command of the session.
	var completed = r.named("command_completed")
	t.check_same(completed[0][0], unlock_id, "replayed first")


func calls_just_before_quitting_arrive_next_run(t):
	var path = _fresh_path("quit")
	var first_run = t.attached_ready_client()
	var r1 = t.record(first_run)
	first_run.configure_outbox(true, path)
	if not yield(t.attach(first_run, r1), "completed"):
		return
	var before = yield(_desktop_events(t, first_run, r1), "completed")
	var id = first_run.unlock_achievement("last_words", "", 0, 0)
	t.check(t.is_identifier(id), "accepted while attached")
	# The game quits at once: the unlock may not have left, may have left
	# unanswered, or may even have been answered before the game could hear.
	first_run.free()
	var next_run = t.attached_ready_client()
	var r2 = t.record(next_run)
	next_run.configure_outbox(true, path)
	if not yield(t.attach(next_run, r2), "completed"):
		return
	# Whatever the first run managed, the desktop ends with the unlock once;
	# an entry the first run left unanswered is replayed first in the next
	# session, so its answer comes before that of the event log command. One
	# the desktop had taken, and answered after the game had gone, arrives
	# twice with the same event id, and the desktop applies it once.
	var added = {}
	var deadline = OS.get_ticks_msec() + t.DEADLINE_MS
	while OS.get_ticks_msec() < deadline:
		var events = yield(_desktop_events(t, next_run, r2), "completed")
		added = {}
		for event_id in events:
			if not before.has(event_id):
				added[event_id] = events[event_id]
		if not added.empty():
			break
	t.check_same(added.size(), 1, "one new event at the desktop: " + str(added))
	t.check(added.size() == 1 and added.values()[0] in [1.0, 2.0], "delivered once, or again by the replay: " + str(added))
	var result = r2.result_for(id)
	if result != null:
		t.check(result.success, "the replay completed the call in the next run")
		t.check_same(t.parse_json(result.content_json).get("eventId", ""), added.keys()[0] if added.size() == 1 else "",
				"the event id fixed at the call")
	var file = File.new()
	t.check(file.file_exists(path), "the outbox file exists")


func paths_outside_user_data_are_refused(t):
	var c = t.attached_ready_client()
	var r = t.record(c)
	for bad in ["res://outbox.dat", "outbox.dat", "user://../outbox.dat", "user://zeq/", "user://"]:
		t.check_same(c.configure_outbox(true, bad), false, "configure_outbox(%s)" % bad)
	c.poll_events()
	var errors = r.named("sdk_error")
	t.check_same(errors.size(), 5, "one sdk_error per refused path")
	for args in errors:
		t.check_same(args[0].code, "INVALID_INPUT", "refused path code")
		t.check_same(args[0].category, "validation", "refused path category")
	# Without an outbox the refusal before attach stays as it is.
	r.clear()
	t.check_same(c.unlock_achievement("first_steps", "", 0, 0), "", "refused without an outbox")
	c.poll_events()
	t.check_same(r.named("sdk_error").size(), 1, "one refusal")
	t.check_same(r.named("sdk_error")[0][0].code, "DESKTOP_SESSION_REQUIRED", "refusal code")


func damaged_file_is_reported_and_kept(t):
	var path = "user://zeq-outbox-damaged.dat"  # user:// itself exists; no folder to make
	var file = File.new()
	file.open(path, File.WRITE)
	file.store_string("not an outbox at all")
	file.close()
	var c = t.attached_ready_client()
	var r = t.record(c)
	t.check_same(c.configure_outbox(true, path), true, "a damaged outbox still opens")
	c.poll_events()
	var errors = r.named("sdk_error")
	t.check_same(errors.size(), 1, "one sdk_error for the damage")
	if errors.size() == 1:
		t.check_same(errors[0][0].code, "ACHIEVEMENT_OUTBOX_DAMAGED", "damage code")
	# The outbox works on: a call is accepted and delivered.
	var id = c.unlock_achievement("after_damage", "evt-after-damage", 0, 0)
	t.check(t.is_identifier(id), "accepted after the damage")
	if not yield(t.attach(c, r), "completed"):
		return
	if yield(t.wait_for_results(r, [id]), "completed"):
		t.check_same(r.result_for(id).success, true, "delivered")
