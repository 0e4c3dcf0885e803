# Disconnecting, leaving the tree, freeing attached nodes, signal handlers
# that call back into the node, and calls with the wrong number of arguments.
extends Reference

var _handler_client = null
var _handler_ping = ""
var _handler_session_id = ""
var _nested_polls = 0


func cases():
	return [
		"disconnect_desktop_ordering", "exit_tree_stops_the_session", "freeing_attached_nodes",
		"handlers_may_call_the_node", "wrong_argument_counts_are_refused",
	]


func disconnect_desktop_ordering(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	if not yield(t.attach(c, r), "completed"):
		return
	c.poll_events()
	r.clear()
	c.disconnect_desktop()
	# disconnect_desktop returns once the session worker has ended.
	t.check_same(c.get_connection_state(), 0, "state right after disconnect_desktop")
	t.check_same(c.get_is_attached(), false, "attached after disconnect_desktop")
	t.check_same(r.names(), [], "nothing emitted inside disconnect_desktop")
	c.poll_events()
	t.check_same(r.states(), [[5, "disconnect-requested"], [0, "disconnected"]], "states at the next poll")
	t.check_same(r.names().size(), 2, "only the two state changes: " + str(r.names()))
	t.check_same(c.get_current_session().user_id, "", "the session copy is gone")
	c.disconnect_desktop()
	c.poll_events()
	t.check_same(r.names().size(), 2, "a second disconnect emits nothing: " + str(r.names()))


func exit_tree_stops_the_session(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	t.tree.get_root().add_child(c)
	if not yield(t.attach(c, r), "completed"):
		return
	r.clear()
	t.tree.get_root().remove_child(c)
	t.check_same(c.get_connection_state(), 0, "state after leaving the tree")
	c.poll_events()
	t.check_same(r.states(), [[5, "disconnect-requested"], [0, "disconnected"]], "states after _exit_tree")
	# Entering the tree again does not re-attach; attach does.
	t.tree.get_root().add_child(c)
	for _i in range(10):
		yield(t.frame(), "completed")
	c.poll_events()
	t.check_same(c.get_connection_state(), 0, "still disconnected back in the tree")
	if yield(t.attach(c, r), "completed"):
		t.check_same(c.get_is_attached(), true, "attached again")


func freeing_attached_nodes(t):
	var orphan = t.attached_ready_client(77)
	var ro = t.record(orphan)
	var in_tree = t.attached_ready_client(77)
	var rt = t.record(in_tree)
	t.tree.get_root().add_child(in_tree)
	if not yield(t.attach(orphan, ro), "completed"):
		return
	if not yield(t.attach(in_tree, rt), "completed"):
		return
	var queued = orphan.ping_desktop_session()
	t.check(t.is_identifier(queued), "a command is in flight while the node is freed")
	orphan.free()
	in_tree.free()
	t.check(not is_instance_valid(orphan), "orphan node freed")
	t.check(not is_instance_valid(in_tree), "node in the tree freed")
	# The library carries on: a new node attaches as before.
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	yield(t.attach(c, r), "completed")


func _on_event(recorder, name, _arguments):
	if name != "desktop_attached" or _handler_client == null:
		return
	_nested_polls += 1
	_handler_client.poll_events()  # re-entrant: delivers whatever was queued since
	_handler_session_id = _handler_client.get_current_session().desktop_session_id
	_handler_ping = _handler_client.ping_desktop_session()
	recorder.handler = null


func handlers_may_call_the_node(t):
	var c = t.attached_ready_client(77)
	var r = t.record(c)
	_handler_client = c
	r.handler = funcref(self, "_on_event")
	if not yield(t.attach(c, r), "completed"):
		return
	t.check_same(_nested_polls, 1, "handler ran once")
	t.check(_handler_session_id != "", "the session is readable inside the handler")
	t.check(t.is_identifier(_handler_ping), "a command sent from the handler: " + _handler_ping)
	if yield(t.wait_for_results(r, [_handler_ping]), "completed"):
		t.check_same(r.result_for(_handler_ping).success, true, "ping sent from a handler")
	_handler_client = null


func wrong_argument_counts_are_refused(t):
	var c = t.new_client()
	var r = t.record(c)
	t.check_same(c.callv("configure", [1]), null, "configure with one argument")
	t.check_same(c.callv("unlock_achievement", ["ach"]), null, "unlock_achievement with one argument")
	t.check_same(c.callv("send_command", [1, 0, ""]), null, "send_command with three arguments")
	t.check_same(c.callv("get_sdk_version", [1]), null, "get_sdk_version with one argument")
	t.check_same(c.callv("attach", [true]), null, "attach with one argument")
	c.poll_events()
	# Had any of them run, unlock_achievement would have queued a refusal and attach an error.
	t.check_same(r.names(), [], "the refused methods did not run")
	t.check_same(c.get_connection_state(), 0, "no session was started")
	t.check_same(c.callv("get_sdk_version", []), "0.1.4", "the right count still works")
	yield(t.frame(), "completed")
