# The room's peer, connecting. Loaded only when the match uses it, so that
# the ENet control runs without the addon.
extends RefCounted


# A ZEQMultiplayerPeer joining the room of `context`, or why it could not.
static func connect_to_room(context, simulation):
	var peer = ZEQMultiplayerPeer.new()
	if not simulation.is_empty():
		var simulated = peer.set_network_simulation(simulation)
		if simulated != OK:
			return "set_network_simulation returned %d: %s" % [simulated, peer.get_last_error()]
	var result = peer.connect_from_bootstrap(context)
	if result != OK:
		return "connect_from_bootstrap returned %d: %s" % [result, peer.get_last_error()]
	return peer
