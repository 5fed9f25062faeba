# A small tree built with -j2: 25 directories of 5 generated parts each,
# every directory a sorted list of its parts, the top a checksum of them all.
# make itself first spends about a second in its own functions, so that its
# jobs start after the plug-ins have started up.
NUMBERS := $(shell seq 1 20000)
ROUNDS := $(foreach i,$(shell seq 1 700),$(words $(subst 1,1 x,$(NUMBERS)) $(filter %7,$(NUMBERS)) $(sort $(NUMBERS))))
DIRS := $(shell seq -w 1 25)
PARTS := 1 2 3 4 5

define dir_rules
out/$(1)/part%.txt:
	@mkdir -p $$(@D) && printf '%s %s\n' $(1) $$* > $$@ && seq $$*$(1) >> $$@
out/$(1)/list.txt: $(foreach p,$(PARTS),out/$(1)/part$(p).txt)
	@cat $$^ | sort > $$@
endef
$(foreach d,$(DIRS),$(eval $(call dir_rules,$(d))))

all: $(foreach d,$(DIRS),out/$(d)/list.txt)
	@echo "rounds $(words $(ROUNDS)) $(lastword $(ROUNDS))"
	@cat $^ | cksum
.PHONY: all
