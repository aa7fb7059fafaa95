# cmake -DHARNESS=harness.js -DTEST=x.test.js -DOUT=x.bundle.js -P bundle.cmake
file(READ ${HARNESS} harness)
file(READ ${TEST} body)
file(WRITE ${OUT}.tmp "${harness}\n${body}")
file(RENAME ${OUT}.tmp ${OUT})
