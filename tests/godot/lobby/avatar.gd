# A player's avatar: its master moves it, every other player's copy follows.
extends Node

puppet var score = 0
var steps = []
var wobbles = 0


func step(round_number):
	rpc("moved", round_number)


puppet func moved(round_number):
	steps.append(round_number)


puppet func wobble(_round_number):
	wobbles += 1
