# One network of the bench, under a SceneMultiplayer of its own: the rpcs
# both networks run alike.
extends Node

signal everyone_connected
signal blob_acknowledged
signal blobs_done
signal finish_told

var mp: SceneMultiplayer
var expected = 0
var blob_ms = []  # slot 1: delivery times of the 1 MiB rpcs, in ms
var _connected = {}
var _told = false
var idle_reports = 0  # slot 1: players that are done idling


func join(peer: MultiplayerPeer, players: int):
	expected = players
	mp = SceneMultiplayer.new()
	get_tree().set_multiplayer(mp, get_path())
	mp.peer_connected.connect(_peer_connected)
	mp.multiplayer_peer = peer


func _peer_connected(id):
	_connected[id] = true
	if not _told and _connected.size() == expected - 1:
		_told = true
		everyone_connected.emit()


# The sender stamps the wall clock (one clock for every process here).
@rpc("any_peer", "reliable")
func blob(data: PackedByteArray, sent_at: float):
	blob_ms.append((Time.get_unix_time_from_system() - sent_at) * 1000.0)
	if data.size() != 1048576:
		push_error("blob of %d bytes" % data.size())
	blob_ack.rpc_id(mp.get_remote_sender_id())


@rpc("any_peer", "reliable")
func blob_ack():
	blob_acknowledged.emit()


@rpc("any_peer", "reliable")
func idle_done():
	idle_reports += 1


@rpc("any_peer", "reliable")
func sender_done():
	blobs_done.emit()


@rpc("authority", "reliable")
func finish():
	finish_told.emit()
