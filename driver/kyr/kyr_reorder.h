// Receive reordering: the calls node set-up and release make.
#pragma once

struct kyr_node;

void kyr_rx_node_init(kyr_node* an);
void kyr_rx_node_cleanup(kyr_node* an);
