# Run by GTKWave as a timer-driven script (-R FILE -P MS) once it has loaded a
# dump and its save file: the first run prints what the wave pane holds, the
# third quits, so that the window stays up long enough for a screenshot.
if {![info exists ::runs]} { set ::runs 0 }
incr ::runs
if {$::runs == 1} {
    set n [gtkwave::getTotalNumTraces]
    puts "traces $n"
    for {set i 0} {$i < $n} {incr i} {
        puts "trace $i [gtkwave::getTraceNameFromIndex $i] [gtkwave::getTraceFlagsFromIndex $i]"
    }
    puts "window [gtkwave::getWindowStartTime] [gtkwave::getWindowEndTime]"
    puts "dump [gtkwave::getMinTime] [gtkwave::getMaxTime]"
    puts "dimension [gtkwave::getTimeDimension]"
    puts "loaded"
    flush stdout
} elseif {$::runs == 3} {
    gtkwave::/File/Quit
}
