# Runs one group of Godot 4 engine test cases:
#   godot4 --headless --path DIR -s res://runner.gd -- --group NAME [--key value ...]
# prints "PASS group/case" or "FAIL group/case: reasons" per case and closes
# with "group NAME: N passed, M failed".
extends SceneTree

const Harness = preload("res://harness.gd")


func _initialize() -> void:
	Engine.max_fps = 240  # headless frames would otherwise spin a core
	_run.call_deferred()


func _options() -> Dictionary:
	var args := OS.get_cmdline_user_args()
	var options := {}
	var i := 0
	while i < args.size():
		var arg: String = args[i]
		if arg.begins_with("--") and i + 1 < args.size() and not args[i + 1].begins_with("--"):
			options[arg.substr(2)] = args[i + 1]
			i += 2
		else:
			i += 1
	return options


func _run() -> void:
	var options := _options()
	var group: String = options.get("group", "")
	var script: GDScript = load("res://cases/%s.gd" % group)
	if script == null or not script.can_instantiate():
		print("group %s: 0 passed, 1 failed (no such group)" % group)
		quit(1)
		return
	var cases = script.new()
	var passed := 0
	var failed := 0
	for name in cases.cases():
		var t := Harness.new(self, options)
		if cases.has_method(name):
			await cases.call(name, t)
		else:
			t.failures.append("no such case")
		t.free_clients()
		await process_frame
		if t.failures.is_empty():
			passed += 1
			print("PASS %s/%s" % [group, name])
		else:
			failed += 1
			print("FAIL %s/%s: %s" % [group, name, "; ".join(t.failures)])
	print("group %s: %d passed, %d failed" % [group, passed, failed])
	quit(0 if failed == 0 else 1)
