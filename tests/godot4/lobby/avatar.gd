# A player's avatar, spawned by the host for every player of the match. Its
# player owns it: the player's own copy moves it, and the PositionSync
# child replicates its position to everyone else.
extends Node2D


func _enter_tree():
	# The node is named after its player's peer id.
	set_multiplayer_authority(str(name).to_int())
