# 600 events queued without a poll: the node delivers the newest 512. The
# desktop closes the pipe after answering the 600th command, so the session
# worker ends (state 0) once everything is queued.
extends Reference

const COMMANDS = 600


func cases():
	return ["only_the_newest_512_events_are_kept"]


func only_the_newest_512_events_are_kept(t):
	var c = t.attached_ready_client(77, false)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	c.poll_events()
	r.clear()
	var ids = []
	# Paced over frames: the session worker writes its whole queue before it
	# reads again, so hundreds of commands in one burst can fill the pipe in
	# both directions while the desktop waits to write its answers.
	for i in range(COMMANDS):
		ids.append(c.ping_desktop_session())
		if i % 10 == 9:
			yield(t.frame(), "completed")
	if not yield(t.wait_state(c, 0, 60000), "completed"):
		return
	c.poll_events()
	t.check_same(r.events.size(), 512, "signals delivered")
	var delivered = []
	for args in r.named("command_completed"):
		delivered.append(args[0])
	var k = delivered.size()
	t.check(k >= 505, "most delivered events are command results: " + str(k))
	if not t.same(delivered, ids.slice(COMMANDS - k, COMMANDS - 1)):
		var where = []
		for id in delivered:
			where.append(ids.find(id))
		t.check(false, "the newest results, oldest first; got positions %s ... %s of %d; signals end %s" % [
			str(where.slice(0, 3)), str(where.slice(max(0, k - 3), k - 1)), k, str(r.names().slice(505, 511))])
	t.check_same(r.names().back(), "desktop_detached", "the pipe closing comes last")
	c.poll_events()
	t.check_same(r.events.size(), 512, "nothing more")
