# The node the ZEQMultiplayerPeer tests call each other on, at the same path
# (/root/ZeqPeerRoom) in every instance. It records every call and remote
# set with the sender the engine reports.
extends Node

var calls = []  # [kind, tag, from, rpc sender id]

remote var value = "" setget _set_value


func _sender():
	return get_tree().get_rpc_sender_id()


remote func hello(from):
	calls.append(["hello", "hello", from, _sender()])


remote func remote_call(tag, from):
	calls.append(["remote", tag, from, _sender()])


remotesync func sync_call(tag, from):
	calls.append(["sync", tag, from, _sender()])


# Remote sets carry "tag:from".
func _set_value(text):
	value = text
	var parts = str(text).split(":")
	if parts.size() == 2:
		calls.append(["rset", parts[0], int(parts[1]), _sender()])
