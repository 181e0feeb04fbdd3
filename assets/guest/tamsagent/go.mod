module tamsagent

go 1.19
